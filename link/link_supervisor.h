// The life of a link from start to stop: connect, watch the connection and the peer, report
// the state, rejoin after a loss, and end everything on stop.
#pragma once

#include <memory>
#include <mutex>

#include "link/audio_engine.h"
#include "link/audio_io.h"
#include "link/relay_link.h"

namespace vn {

class LinkSupervisor : public LinkEvents {
  public:
    LinkSupervisor(AudioEngine& engine, AudioIo& io) : engine_(engine), io_(io) {}

    // Takes over a session whose devices are open: state Connecting, then the link thread.
    void begin(std::shared_ptr<Session> s);
    // Ends the session: no hook after this begins; BYE on a live connection; devices
    // closed; every thread joined.
    void end_session();

    std::shared_ptr<Session> current_session() const;
    LinkStatus status() const;
    std::uint64_t rejoins() const { return rejoins_.load(); }

    void on_audio(RelayLink& lk, const Received& r) override;
    bool on_control(RelayLink& lk, const Received& r) override;

  private:
    void set_state(Session& s, LinkStatus st);  // caller holds s.hook_mu
    void log_counters(Session& s);
    bool pause(Session& s, LinkClock::duration d);
    void watch_peer(Session& s, RelayLink& lk);
    void end_by_itself(Session& s, LinkReason reason, const std::string& err);
    void link_thread(Session& s);
    // Logs a change of the playout target or of the bit rate sent (link thread).
    void log_changes(Session& s);
    // Logs each backlog cut playout made (link thread).
    void log_cuts(Session& s);

    AudioEngine& engine_;
    AudioIo& io_;

    mutable std::mutex session_mu_;  // guards the pointer
    std::shared_ptr<Session> session_;

    mutable std::mutex status_mu_;
    LinkStatus status_;

    std::atomic<std::uint64_t> rejoins_{0};
    float logged_target_ms_ = 0.0f;  // link thread only
    int logged_kbps_ = 0;
    std::uint64_t logged_cuts_ = 0;          // link thread only
    std::uint64_t logged_cut_samples_ = 0;
};

}  // namespace vn
