// The device side of the engine: the input callback (encode, number, queue for the relay),
// the output callback (jitter buffer -> playout -> device and local stream), and the hand-over
// of received audio from a connection's receive thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "link/audio_device.h"
#include "link/audio_engine.h"
#include "link/playout.h"
#include "link/relay_link.h"

namespace vn {

// A shared pointer that the GUI thread replaces while an audio callback may be copying it.
// The spin lock is held only for a pointer copy or swap, never across other work.
template <class T>
class SharedSlot {
  public:
    std::shared_ptr<T> load() const {
        lock();
        std::shared_ptr<T> p = ptr_;
        busy_.store(false, std::memory_order_release);
        return p;
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
        lock();
        ptr_.swap(p);
        busy_.store(false, std::memory_order_release);
        return p;
    }

  private:
    void lock() const {
        while (busy_.exchange(true, std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    mutable std::atomic<bool> busy_{false};
    std::shared_ptr<T> ptr_;
};

class AudioIo {
  public:
    AudioIo(AudioEngine& engine, std::shared_ptr<AudioBackend> backend);

    // Opens and starts both streams; s (null for the monitor) feeds the input's packets.
    void open_streams(std::optional<int> in_dev, std::optional<int> out_dev, Session* s);
    // Input first, then output; also stops, never throws.
    void close_streams();

    // Receive thread: one AUDIO packet from the peer.
    void receive_audio(RelayLink& lk, const Received& r);

    // Playout starts afresh at the next block (a new link).
    void restart_playout();

    void set_jbuf(std::shared_ptr<JitterBuffer> jb);
    std::shared_ptr<JitterBuffer> jbuf() const { return jbuf_.load(); }
    void set_sink(std::shared_ptr<FrameSink> s);
    void set_clock(std::function<LinkClock::time_point()> now) { clock_fn_ = std::move(now); }
    void set_drift_control(bool on);

    const Playout& playout() const { return playout_; }
    std::shared_ptr<AudioBackend> backend() const { return backend_; }
    std::uint64_t tx_dropped() const { return tx_dropped_.load(); }

  private:
    void cb_in(Session* s, const std::int16_t* in, unsigned long frames);
    void cb_out(std::int16_t* out, unsigned long frames);
    LinkClock::time_point clock() const { return clock_fn_ ? clock_fn_() : LinkClock::now(); }

    AudioEngine& engine_;
    std::shared_ptr<AudioBackend> backend_;

    // Swapped by the GUI thread while an output callback may be using them; the previous
    // object is kept one more swap so a callback never holds the last reference.
    SharedSlot<JitterBuffer> jbuf_;
    SharedSlot<FrameSink> sink_;
    std::shared_ptr<JitterBuffer> retired_jbuf_;
    std::shared_ptr<FrameSink> retired_sink_;

    Playout playout_;
    std::atomic<LinkClock::rep> last_push_{0};  // when the receive thread last filled jbuf
    std::function<LinkClock::time_point()> clock_fn_;
    std::atomic<std::uint64_t> jbuf_gen_{0};  // changes with every set_jbuf
    std::uint64_t seen_jbuf_gen_ = 0;         // output callback only
    const JitterBuffer* last_jb_ = nullptr;   // output callback only; compared, never used
    bool last_receive_ = true;                // output callback only
    Frame out_frame_{};                       // output callback only
    Frame rx_frame_{};                        // receive thread only

    std::atomic<std::uint64_t> tx_dropped_{0};

    std::mutex streams_mu_;  // opening and closing the device streams (the link thread too)
    std::unique_ptr<AudioStream> stream_in_, stream_out_;
};

}  // namespace vn
