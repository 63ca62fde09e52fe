// A sender at 128 kbit/s into a receiver whose downlink carries 64 (it reads no faster), through
// the real relay binary: how long a CUE sent during the squeeze takes, how much AUDIO it waited
// behind, how old the AUDIO is that the receiver gets, and what the relay told the sender.
//
//   relay_slow_receiver_harness [--relay PATH] [--seconds S] [--cue-at S] [--read-kbps K]
//                               [--frame-bytes N] [--drain S] [--rounds N]
//                               [--netpath-kbit K --netpath-queue-ms MS] [--relay-arg ARG]...
//
// With --netpath-kbit the receiver is not slow itself: it reads all it gets, across a real
// kernel path (network namespaces) whose relay-to-receiver direction is K kbit/s behind a
// queue of MS milliseconds, as a cellular downlink would be.
#include <algorithm>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/relay/relay_test_steps.h"
#include "tests/relay/slow_receiver_run.h"
#include "tests/support/netns_path.h"
#include "tests/support/relay_process.h"

using namespace vn;
using namespace vn::test;

int main(int argc, char** argv) {
    std::string relay_bin = VN_RELAY_BIN;
    double seconds = 22, cue_at = 20, read_kbps = 64, drain = 1;
    std::size_t frame_bytes = 335;
    int rounds = 1, net_kbit = 0, net_queue_ms = 2000;
    std::vector<std::string> relay_args{"--threads", "1"};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--relay") relay_bin = v;
        else if (a == "--seconds") seconds = std::atof(v);
        else if (a == "--cue-at") cue_at = std::atof(v);
        else if (a == "--read-kbps") read_kbps = std::atof(v);
        else if (a == "--frame-bytes") frame_bytes = std::strtoul(v, nullptr, 10);
        else if (a == "--rounds") rounds = std::atoi(v);
        else if (a == "--drain") drain = std::atof(v);
        else if (a == "--netpath-kbit") net_kbit = std::atoi(v);
        else if (a == "--netpath-queue-ms") net_queue_ms = std::atoi(v);
        else if (a == "--relay-arg") relay_args.emplace_back(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    SlowReceiverPlan plan;
    plan.frame_bytes = frame_bytes;
    plan.send_for = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    plan.cue_at = std::chrono::milliseconds(static_cast<long>(cue_at * 1000));
    plan.read_bytes_per_s = read_kbps * 1000 / 8;
    // The receiver reads on this long after the sender stops: a CUE stuck behind seconds of
    // AUDIO still arrives and is timed.
    plan.drain_for = std::chrono::milliseconds(static_cast<long>(drain * 1000));
    std::printf("relay %s: %zu-byte AUDIO every 20 ms (%.0f kbit/s) for %.1f s, read at %.0f "
                "kbit/s, CUE at %.1f s\n",
                relay_bin.c_str(), frame_bytes, static_cast<double>(frame_bytes) * 8 / 20, seconds,
                read_kbps, cue_at);
    if (net_kbit > 0) {
        if (!NetnsPath::unavailable().empty()) {
            std::fprintf(stderr, "--netpath-kbit: %s\n", NetnsPath::unavailable().c_str());
            return 2;
        }
        plan.read_bytes_per_s = 1e9;
        plan.rcvbuf = 0;
        std::printf("path: relay to receiver %d kbit/s behind a %d ms queue; the receiver reads "
                    "all it gets\n",
                    net_kbit, net_queue_ms);
    }
    for (int round = 0; round < rounds; ++round) {
        std::optional<NetnsPath> path;
        std::unique_ptr<RelayProcess> relay_in;
        std::unique_ptr<TestClient> sender_in, receiver_in;
        if (net_kbit > 0) {
            path.emplace();
            PathShape shape;
            shape.rate_kbit = net_kbit;
            shape.queue_ms = net_queue_ms;
            path->shape(PathEnd::Remote, PathWay::Down, shape);
            {
                NetnsPath::Inside in(*path, PathNode::Relay);
                relay_in =
                    std::make_unique<RelayProcess>(relay_args, std::chrono::seconds(10), relay_bin);
            }
            {
                NetnsPath::Inside in(*path, PathNode::Studio);
                sender_in = std::make_unique<TestClient>(NetnsPath::relay_address(PathEnd::Studio),
                                                         relay_in->port(), 0);
            }
            NetnsPath::Inside in(*path, PathNode::Remote);
            receiver_in = std::make_unique<TestClient>(NetnsPath::relay_address(PathEnd::Remote),
                                                       relay_in->port(), 0);
        } else {
            relay_in =
                std::make_unique<RelayProcess>(relay_args, std::chrono::seconds(10), relay_bin);
            sender_in = std::make_unique<TestClient>(relay_in->port());
            receiver_in = std::make_unique<TestClient>(relay_in->port(), plan.rcvbuf);
        }
        TestClient& sender = *sender_in;
        TestClient& receiver = *receiver_in;
        const RoomCode r = room("bench");
        if (!sender.join(r, ROLE_STUDIO) || sender.next_type() != PKT_JOIN_ACK ||
            !receiver.join(r, ROLE_REMOTO) || receiver.next_type() != PKT_JOIN_ACK ||
            receiver.next_type() != PKT_PEER_READY || sender.next_type() != PKT_PEER_READY) {
            std::fprintf(stderr, "pairing failed\n");
            return 1;
        }
        const SlowReceiverRun run = run_slow_receiver(sender, receiver, r, plan);
        double oldest = 0, oldest_late = 0;
        for (const auto& a : run.audio) {
            oldest = std::max(oldest, a.age_ms);
            if (a.at_ms > cue_at * 1000 - 2000 && a.at_ms < cue_at * 1000) oldest_late = std::max(oldest_late, a.age_ms);
        }
        std::vector<int> rates;
        int relay_reports = 0;
        for (const Report& rep : run.reports) {
            if (rep.from != Report::From::Relay) continue;
            ++relay_reports;
            rates.push_back(rep.arrival_kbps);
        }
        std::sort(rates.begin(), rates.end());
        std::printf("round %d: CUE %s ms, behind %zu bytes of AUDIO; AUDIO received %zu of %u, "
                    "oldest %.0f ms (%.0f ms in the 2 s before the CUE); relay REPORTs %d "
                    "(median %d kbit/s)\n",
                    round + 1,
                    run.cue_delay_ms ? std::to_string(static_cast<int>(*run.cue_delay_ms)).c_str()
                                     : "never",
                    run.audio_bytes_behind, run.audio.size(), run.audio_sent, oldest, oldest_late,
                    relay_reports, rates.empty() ? 0 : rates[rates.size() / 2]);
    }
    return 0;
}
