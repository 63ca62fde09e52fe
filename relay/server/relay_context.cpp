#include "relay/server/relay_context.h"

#include "relay/core/listen_token.h"
#include "relay/core/room_seats.h"

namespace vn {

RelayContext::RelayContext(RelayConfig c, LogSink log, std::string prefix)
    : config(std::move(c)),
      listen_key(config.listen_key.empty() ? random_key() : config.listen_key),
      room_limits({config.max_rooms, config.max_rooms_per_ip}),
      listener_limits(
          {config.max_listeners, config.max_listeners_per_room, config.max_listeners_per_ip}),
      end_settings{
          config.join_timeout,
          config.idle_timeout,
          config.send_buffer,
          {config.queue_audio_packets, config.queue_audio_bytes, config.queue_control_bytes}},
      http_settings{config.http_head_timeout, config.listener_wait_timeout,
                    config.listener_queue_pages},
      fanout_settings{config.page_frames, config.listener_burst, config.listener_backlog,
                      config.listener_quiet_timeout},
      guesses(GuessBudget::Settings{config.guess_burst, config.guess_refill, config.guess_delay,
                                    config.guess_lockout}),
      log_(std::move(log)),
      prefix_(std::move(prefix)) {}

void RelayContext::count_drop(std::size_t loop, Drop why) {
    LoopCounters& c = loops[loop]->counters;
    c.add(c.drops[static_cast<int>(why)]);
}

void RelayContext::log_http(const HttpConnection& conn, const std::string& text) {
    // The request line is never logged: its path is the room code.
    log("HTTP #" + std::to_string(conn.id()) + " " + conn.remote() + " " + text);
}

void RelayContext::count_http_answer(const HttpConnection& conn, int status) {
    if (status < 100 || status > 599) return;
    LoopCounters& c = loops[conn.loop()]->counters;
    c.add(c.http_answers[status - 100]);
}

bool RelayContext::admit_address(const std::string& address) {
    std::lock_guard lock(per_address_mu_);
    auto& n = per_address_[address];
    if (config.max_per_ip != 0 && n >= config.max_per_ip) {
        if (n == 0) per_address_.erase(address);
        return false;
    }
    ++n;
    return true;
}

void RelayContext::release_address(const std::string& address) {
    std::lock_guard lock(per_address_mu_);
    const auto it = per_address_.find(address);
    if (it == per_address_.end()) return;
    if (--it->second == 0) per_address_.erase(it);
}

void RelayContext::log(const std::string& line) {
    if (!log_) return;
    std::lock_guard lock(log_mu_);
    if (prefix_.empty())
        log_(line);
    else
        log_(prefix_ + line);
}

std::size_t RelayContext::loop_for(std::uint64_t room_key) const {
    return room_loop(room_key, loops.size());
}

}  // namespace vn
