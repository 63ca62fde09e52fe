// The device side of the engine: the input callback (encode, number, queue for the relay),
// the output callback (received packets -> jitter buffer -> decoder and playout -> device and
// local stream), and the hand-over of received packets from a connection's receive thread.
//
// Neither callback locks, waits, allocates or releases the last reference of anything:
// received packets come through a single-producer single-consumer ring, the buffer and the
// stream sink are published as plain pointers, and what they replace is released on a
// non-real-time thread once no callback can still hold it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "link/audio_device.h"
#include "link/audio_engine.h"
#include "link/packet_ring.h"
#include "link/playout.h"
#include "link/relay_link.h"

namespace vn {

// A shared object that the output callback uses through a plain pointer. Replacing it keeps
// the old one alive until the callback has provably let go (see `enter`/`leave` below).
template <class T>
class RtSlot {
  public:
    using Epoch = std::atomic<std::uint64_t>;

    // Non-real-time threads.
    void set(std::shared_ptr<T> p, const Epoch& epoch) {
        std::lock_guard g(mu_);
        std::shared_ptr<T> old = std::move(cur_);
        cur_ = std::move(p);
        raw_.store(cur_.get(), std::memory_order_seq_cst);
        const std::uint64_t e = epoch.load(std::memory_order_seq_cst);
        // An even epoch: no callback is inside, and the next one sees the new pointer.
        if (old && e % 2 == 1) retired_.push_back({std::move(old), e});
    }
    std::shared_ptr<T> get() const {
        std::lock_guard g(mu_);
        return cur_;
    }
    // Releases what no callback can hold any more; `idle`: no callback runs at all.
    void collect(const Epoch& epoch, bool idle) {
        std::vector<Retired> drop;
        {
            std::lock_guard g(mu_);
            const std::uint64_t e = epoch.load(std::memory_order_seq_cst);
            std::erase_if(retired_, [&](Retired& r) {
                if (!idle && r.epoch == e) return false;
                drop.push_back(std::move(r));
                return true;
            });
        }
    }
    // The output callback.
    T* rt() const { return raw_.load(std::memory_order_seq_cst); }

  private:
    struct Retired {
        std::shared_ptr<T> p;
        std::uint64_t epoch;
    };
    mutable std::mutex mu_;
    std::shared_ptr<T> cur_;
    std::atomic<T*> raw_{nullptr};
    std::vector<Retired> retired_;
};

class AudioIo {
  public:
    AudioIo(AudioEngine& engine, std::shared_ptr<AudioBackend> backend);
    ~AudioIo();

    // Opens and starts both streams; s (null for the monitor) feeds the input's packets and
    // decodes the output's.
    void open_streams(std::optional<int> in_dev, std::optional<int> out_dev, Session* s);
    // Input first, then output; also stops, never throws.
    void close_streams();

    // Receive thread: one AUDIO packet from the peer.
    void receive_audio(RelayLink& lk, const Received& r);

    // Playout starts afresh at the next block (a new link).
    void restart_playout();

    void set_jbuf(std::shared_ptr<JitterBuffer> jb);
    std::shared_ptr<JitterBuffer> jbuf() const { return jbuf_.get(); }
    void set_sink(std::shared_ptr<FrameSink> s);
    void set_clock(std::function<LinkClock::time_point()> now) { clock_fn_ = std::move(now); }
    void set_drift_control(bool on);
    void set_keep_every_frame(bool keep) { playout_.set_keep_every_frame(keep); }
    // Releases replaced buffers and sinks that no callback can hold any more (any thread
    // but the callbacks'; the link thread calls it as it watches).
    void collect();

    const Playout& playout() const { return playout_; }
    std::shared_ptr<AudioBackend> backend() const { return backend_; }
    std::uint64_t tx_dropped() const { return tx_dropped_.load(); }
    std::atomic<std::uint64_t>& tx_dropped_counter() { return tx_dropped_; }
    std::uint64_t rx_dropped() const { return rx_dropped_.load(); }
    std::uint64_t received() const { return received_.load(); }

  private:
    void cb_in(Session* s, const std::int16_t* in, unsigned long frames);
    void cb_out(std::int16_t* out, unsigned long frames);
    void drain_ring(JitterBuffer* jb);
    LinkClock::time_point clock() const { return clock_fn_ ? clock_fn_() : LinkClock::now(); }
    double clock_ms() const {
        return std::chrono::duration<double, std::milli>(clock().time_since_epoch()).count();
    }

    AudioEngine& engine_;
    std::shared_ptr<AudioBackend> backend_;

    // Odd while the output callback runs; see RtSlot.
    std::atomic<std::uint64_t> epoch_{0};
    RtSlot<JitterBuffer> jbuf_;
    RtSlot<FrameSink> sink_;

    PacketRing ring_;
    std::atomic<FrameCodec*> decoder_{nullptr};
    std::atomic<bool> jb_reset_req_{false};

    Playout playout_;
    // The recorder's received side, fed by playout.
    struct TapSink final : ReceivedSink {
        RecordTap* tap = nullptr;
        void received(const std::int16_t* frames, std::size_t n) noexcept override {
            tap->push_received(frames, n);
        }
    } tap_sink_;
    std::function<LinkClock::time_point()> clock_fn_;
    double last_arrival_ms_ = 0.0;          // output callback only
    const JitterBuffer* last_jb_ = nullptr;  // output callback only; compared, never used
    bool last_receive_ = true;               // output callback only
    Frame out_frame_{};                      // output callback only

    std::atomic<std::uint64_t> tx_dropped_{0};
    std::atomic<std::uint64_t> rx_dropped_{0};  // packets lost on a full ring
    std::atomic<std::uint64_t> received_{0};

    std::mutex streams_mu_;  // opening and closing the device streams (the link thread too)
    std::unique_ptr<AudioStream> stream_in_, stream_out_;
    bool streams_open_ = false;
};

}  // namespace vn
