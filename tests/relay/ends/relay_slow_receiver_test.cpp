// A receiver whose downlink is narrower than its sender's audio: the relay holds time, not
// bytes. What it gets is recent, a CUE overtakes the AUDIO waiting for it, and the sender is
// told by the relay what its receiver misses.
#include <gtest/gtest.h>

#include <algorithm>

#include "relay/core/outbound_queue.h"
#include "relay/http_test_client.h"
#include "relay/ends/end_settings.h"
#include "relay/relay_fixture.h"
#include "relay/relay_test_steps.h"
#include "relay/slow_receiver_run.h"

namespace vn::test {
namespace {

TEST(RelaySlowReceiver, GetsRecentAudioTheCueAtOnceAndItsSenderIsTold) {
    RelayConfig cfg;  // the defaults: a 64 KiB send buffer, AUDIO kept 500 ms at most
    cfg.max_audio_age = 300ms;
    Relay relay(cfg);
    const RoomCode r = room("narrow");
    // 160 kbit/s of AUDIO into a downlink of 128.
    SlowReceiverPlan plan;
    plan.frame_bytes = 400;
    plan.read_bytes_per_s = 16000;
    TestClient sender(relay.port()), receiver(relay.port(), plan.rcvbuf);
    ASSERT_NO_FATAL_FAILURE(pair_up(sender, receiver, r));

    const SlowReceiverRun run = run_slow_receiver(sender, receiver, r, plan);
    ASSERT_TRUE(run.sender_ok);

    // The CUE overtook AUDIO that was waiting: some sent before it came after it.
    ASSERT_TRUE(run.cue_delay_ms) << "the CUE never came";
    EXPECT_LT(*run.cue_delay_ms, 500.0);
    const auto cue_at = std::find_if(run.audio.begin(), run.audio.end(), [&](const auto& a) {
        return a.seq > run.last_seq_before_cue;
    });
    EXPECT_TRUE(std::any_of(cue_at, run.audio.end(),
                            [&](const auto& a) { return a.seq <= run.last_seq_before_cue; }) ||
                run.audio_bytes_behind > 0)
        << "no AUDIO was waiting when the CUE came";

    // What it gets is never older than the bound, give or take what sits between the relay's
    // queue and the reader: the kernel's unsent bytes, a batch, and the receiver's own buffer,
    // drained at its rate.
    int got = 0;
    socklen_t len = sizeof got;
    ASSERT_EQ(::getsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
    const double beyond_queue_ms =
        (static_cast<double>(got) + EndSettings::kNotsentLowat + 2 * OutboundQueue::BATCH_BEHIND +
         plan.frame_bytes) *
        1000.0 / plan.read_bytes_per_s;
    double oldest = 0;
    for (const auto& a : run.audio)
        oldest = std::max(oldest, a.age_ms);
    EXPECT_LT(oldest, static_cast<double>(cfg.max_audio_age.count()) + beyond_queue_ms + 100.0);
    ASSERT_FALSE(run.audio.empty());
    EXPECT_LT(run.audio.size(), run.audio_sent) << "nothing was dropped";
    const auto s = relay.stats();
    EXPECT_GT(s.audio_expired, 0u);

    // The sender heard it from the relay: at most four a second, with the figures of a
    // downlink carrying about what the receiver reads.
    ASSERT_FALSE(run.reports.empty());
    const double seconds = std::chrono::duration<double>(plan.send_for).count();
    EXPECT_LE(run.reports.size(), static_cast<std::size_t>(4 * seconds) + 1);
    std::vector<int> rates;
    for (const Report& rep : run.reports) {
        EXPECT_EQ(rep.from, Report::From::Relay);
        EXPECT_TRUE(rep.queue());
        EXPECT_GE(rep.window_ms, 250);
        EXPECT_LE(rep.window_ms, 1000);
        EXPECT_GT(rep.lost, 0);
        EXPECT_LE(rep.queue_ms, cfg.max_audio_age.count() + 100);
        rates.push_back(rep.arrival_kbps);
    }
    std::sort(rates.begin(), rates.end());
    const int median = rates[rates.size() / 2];
    // Written at about the rate read (128 kbit/s), well under the 160 sent.
    EXPECT_GT(median, 64);
    EXPECT_LT(median, 150);
    EXPECT_EQ(s.reports_sent, run.reports.size());
    EXPECT_TRUE(relay.wait_log("AUDIO waited over 300 ms, dropping AUDIO"));

    // And the metrics count them.
    HttpClient m(relay.http_port());
    ASSERT_TRUE(m.get("/metrics"));
    ASSERT_EQ(m.read_status(), 200);
    ASSERT_TRUE(m.read_to_close(5s));
    const auto value = [&](const std::string& name) {
        const std::string body = m.body();
        const auto at = body.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::stod(body.substr(at + name.size() + 2));
    };
    EXPECT_EQ(value("velmora_relay_reports_sent_total"), static_cast<double>(run.reports.size()));
    EXPECT_GT(value("velmora_relay_audio_expired_total"), 0.0);
    EXPECT_GE(value("velmora_relay_audio_dropped_total"),
              value("velmora_relay_audio_expired_total"));
    RecordProperty("cue_delay_ms", std::to_string(*run.cue_delay_ms));
    RecordProperty("audio_bytes_ahead_of_cue", std::to_string(run.audio_bytes_behind));
    RecordProperty("oldest_audio_ms", std::to_string(oldest));
    RecordProperty("oldest_allowed_ms", std::to_string(cfg.max_audio_age.count() + beyond_queue_ms + 100.0));
    RecordProperty("reports", std::to_string(run.reports.size()));
    RecordProperty("median_arrival_kbps", std::to_string(median));
}

}  // namespace
}  // namespace vn::test
