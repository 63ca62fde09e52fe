// The rooms of one loop without a socket: tables of joins, leaves and forwards, and what the
// table tells the server to send, close, log and count.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "relay/core/listen_token.h"
#include "relay/core/room_table.h"

namespace vn {

// The table never looks inside an end: any object stands for one here.
class EndConnection {};

namespace {

using Clock = RoomTable::Clock;
using ms = std::chrono::milliseconds;
using Kind = RoomTable::Action::Kind;

// Steps count their milliseconds from here. An hour past the clock's epoch, T0 cannot be mistaken
// for a default time_point.
const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);
constexpr std::string_view kKey = "test key";

// An action as one line, so that a case lists what the server is told in order.
std::string line(const RoomTable::Action& a) {
    const std::string who = "#" + std::to_string(a.conn);
    switch (a.kind) {
        case Kind::Log:
            return "log " + a.text;
        case Kind::Refuse:
            return "refuse " + who + " " + drop_name(a.drop) + ": " + a.text;
        case Kind::Close:
            return "close " + who + " " + drop_name(a.drop) + ": " + a.text;
        case Kind::JoinAck:
            // Shows only whether a guest key came along. Its value, and the token in `text`, are
            // compared in JoinAckCarriesTheRoomsTokenAndTheStudioAloneItsGuestKey.
            return "ack " + who + (a.guest_key.empty() ? "" : " with guest key");
        case Kind::PeerReady:
            return "ready " + who;
        case Kind::GuestOpen:
            return "guest " + who + " " + a.text;
    }
    return "?";
}

// Keeps the table's order, so comparing the result checks the sequence as well as the text: the
// close of a replaced holder must come before the newcomer's log line and ack.
std::vector<std::string> lines(const RoomTable::Outcome& out) {
    std::vector<std::string> v;
    for (const auto& a : out.actions)
        v.push_back(line(a));
    return v;
}

// A step: connection `id` from `address` joins `room` as `role` at `at` ms (by its JOIN), or
// leaves. Every connection was last heard at `heard` (ms) when that is set, else when it joined.
struct Step {
    enum Type { Join, Leave } type = Join;
    std::uint64_t id = 0;
    const char* room = "RADIO1";
    std::uint8_t role = ROLE_STUDIO;
    int at = 0;
    const char* address = "10.0.0.1";
};

// Takes the role before the room, the other way round from Step, so that a case can leave room and
// address at their defaults; the braces put them back in Step's order.
Step join(std::uint64_t id, std::uint8_t role, int at = 0, const char* room = "RADIO1",
          const char* address = "10.0.0.1") {
    return {Step::Join, id, room, role, at, address};
}
Step leave(std::uint64_t id) {
    return {Step::Leave, id, "", 0, 0, ""};
}

// Written by position in the cases: {100, 2, {}} is a hundred rooms in all, two per address and no
// list. A max_rooms_per_ip of 0 sets no cap: the cases that keep it still open rooms.
struct Settings {
    std::size_t max_rooms = 100;
    std::size_t max_rooms_per_ip = 0;
    std::vector<const char*> listed;  // the rooms list; empty = any room
};

// One loop's table over limits of its own; `heard` overrides when a connection was last heard.
struct Loop {
    explicit Loop(const Settings& s = {})
        : limits({s.max_rooms, s.max_rooms_per_ip}), table(settings(s), limits) {}

    static RoomTable::Settings settings(const Settings& s) {
        RoomTable::Settings t;
        // The first time is the silence after which a paired holder may be replaced, the second
        // the one for a holder alone in its room. Reaching the time is enough: exactly 3000 ms and
        // exactly 10000 ms both give the place up in the cases.
        t.rules = {ms(3000), ms(10000)};
        t.listen_key = std::string(kKey);
        for (const char* room : s.listed)
            t.allowed_rooms.insert(pack_room(encode_room(room)));
        return t;
    }

    RoomTable::Outcome run(const Step& s) {
        // `true` marks a goodbye, logged as "left"; DroppedEndsAreLoggedSo passes false and gets
        // "dropped from".
        if (s.type == Step::Leave)
            return table.leave(s.id, "#" + std::to_string(s.id), "BYE", true);
        // Only the first JOIN of an id sets its time, so a value already in `heard` stays. The
        // second JOIN that #1 makes at 100 ms in one case leaves its time at 0.
        if (!heard.contains(s.id)) heard[s.id] = s.at;
        const auto packet = build_join(encode_room(s.room), s.role);
        // The callback looks ids up with at(), which throws for one that has never joined, so
        // asking about a wrong connection fails the test instead of reading as time 0.
        return table.join(s.id, &ends[s.id], "#" + std::to_string(s.id), s.address, packet,
                          T0 + ms(s.at),
                          [this](std::uint64_t id) { return T0 + ms(heard.at(id)); });
    }

    // Must stay declared before `table`: members are built in the order of declaration, and the
    // table is given this object to work on, not a set of limits of its own.
    RoomLimits limits;
    RoomTable table;
    std::map<std::uint64_t, int> heard;
    // The table keeps the addresses of these, and forward() hands them back. A std::map does not
    // move its elements when others are added, so the pointers hold for the life of the Loop.
    std::map<std::uint64_t, EndConnection> ends;  // by id
};

TEST(RoomTable, Joins) {
    struct Case {
        const char* what;
        Settings settings;
        std::vector<Step> before;
        std::map<std::uint64_t, int> heard;
        Step step;
        std::vector<std::string> actions;
        bool opened;
        // The change in the number of pairs, not the number itself. Replacing a paired holder
        // gives 0: the old pair ends (-1) and the peer pairs with the newcomer (+1).
        int paired;
    };
    // With #1 heard at 4000 and #3 joining at 4500, the silence is 500 ms, under both limits, so
    // #3 is refused. With #1 alone and last heard at 0, a JOIN at 10000 replaces it; with a peer
    // in the room 3000 is enough, and setting #2's time to 3000 there leaves only #1 quiet. Rooms
    // are numbered as they open, so C after A and B is room 3.
    const Case cases[] = {
        {"the first end opens the room and alone learns the guest key",
         {},
         {},
         {},
         join(1, ROLE_STUDIO),
         {"log #1 joined room 1 as STUDIO", "ack #1 with guest key"},
         true,
         0},
        {"the other role pairs them: both hear PEER_READY",
         {},
         {join(1, ROLE_STUDIO)},
         {},
         join(2, ROLE_REMOTO, 500),
         {"log #2 joined room 1 as REMOTO", "ack #2", "ready #1", "ready #2",
          "log room 1 paired: STUDIO #1, REMOTO #2"},
         false,
         1},
        {"a studio coming second is still named first",
         {},
         {join(1, ROLE_REMOTO)},
         {},
         join(2, ROLE_STUDIO, 500),
         {"log #2 joined room 1 as STUDIO", "ack #2 with guest key", "ready #1", "ready #2",
          "log room 1 paired: STUDIO #2, REMOTO #1"},
         false,
         1},
        {"a live holder is never knocked off",
         {},
         {join(1, ROLE_STUDIO)},
         {{1, 4000}},
         join(3, ROLE_STUDIO, 4500),
         {"refuse #3 role_taken: JOIN refused: room 1 already has a live STUDIO (#1, heard 500 ms "
          "ago)"},
         false,
         0},
        {"a holder alone and quiet for 10 s gives its place up",
         {},
         {join(1, ROLE_STUDIO)},
         {},
         join(3, ROLE_STUDIO, 10000),
         {"close #1 replaced: replaced in room 1 as STUDIO by #3 after 10000 ms of silence",
          "log #3 joined room 1 as STUDIO", "ack #3 with guest key"},
         false,
         0},
        {"a paired holder quiet for 3 s is replaced and its peer pairs with the newcomer",
         {},
         {join(1, ROLE_STUDIO), join(2, ROLE_REMOTO)},
         {{2, 3000}},
         join(3, ROLE_STUDIO, 3000),
         {"close #1 replaced: replaced in room 1 as STUDIO by #3 after 3000 ms of silence",
          "log #3 joined room 1 as STUDIO", "ack #3 with guest key", "ready #2", "ready #3",
          "log room 1 paired: STUDIO #3, REMOTO #2"},
         false,
         0},
        {"a second JOIN on one connection",
         {},
         {join(1, ROLE_STUDIO)},
         {},
         join(1, ROLE_REMOTO, 100, "OTHER"),
         {"refuse #1 bad_join: second JOIN on the same connection"},
         false,
         0},
        {"a room not in the rooms list does not open",
         {100, 0, {"LISTED"}},
         {},
         {},
         join(1, ROLE_STUDIO),
         {"refuse #1 room_not_listed: JOIN refused: room not in the rooms list"},
         false,
         0},
        {"a listed room opens",
         {100, 0, {"LISTED"}},
         {},
         {},
         join(1, ROLE_STUDIO, 0, "LISTED"),
         {"log #1 joined room 1 as STUDIO", "ack #1 with guest key"},
         true,
         0},
        {"past the room limit",
         {1, 0, {}},
         {join(1, ROLE_STUDIO, 0, "A")},
         {},
         join(2, ROLE_STUDIO, 0, "B", "10.0.0.2"),
         {"close #2 room_limit: room limit (1) reached"},
         false,
         0},
        {"the room limit does not stop an end joining a room already open",
         {1, 0, {}},
         {join(1, ROLE_STUDIO, 0, "A")},
         {},
         join(2, ROLE_REMOTO, 0, "A", "10.0.0.2"),
         {"log #2 joined room 1 as REMOTO", "ack #2", "ready #1", "ready #2",
          "log room 1 paired: STUDIO #1, REMOTO #2"},
         false,
         1},
        {"past the rooms per address",
         {100, 2, {}},
         {join(1, ROLE_STUDIO, 0, "A"), join(2, ROLE_STUDIO, 0, "B")},
         {},
         join(3, ROLE_STUDIO, 0, "C"),
         {"close #3 room_limit: JOIN refused: 2 rooms already open from this address "
          "(--max-rooms-per-ip)"},
         false,
         0},
        {"another address still opens a room",
         {100, 2, {}},
         {join(1, ROLE_STUDIO, 0, "A"), join(2, ROLE_STUDIO, 0, "B")},
         {},
         join(3, ROLE_STUDIO, 0, "C", "10.0.0.9"),
         {"log #3 joined room 3 as STUDIO", "ack #3 with guest key"},
         true,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop(c.settings);
        // A JOIN that is taken gives at least a log line and an ack, a refused one a single
        // action, so the size tells whether the setup worked.
        for (const auto& s : c.before)
            ASSERT_TRUE(loop.run(s).actions.size() >= 2) << "setting up #" << s.id;
        // Overrides go in after the setup, so the `before` steps are judged by their own join
        // times and only the step under test sees the new ones.
        for (const auto& [id, at] : c.heard)
            loop.heard[id] = at;
        const auto out = loop.run(c.step);
        EXPECT_EQ(lines(out), c.actions);
        EXPECT_EQ(out.opened, c.opened);
        // No JOIN closes a room, not even one that takes the place of its only end: the room and
        // its number live on with the newcomer.
        EXPECT_FALSE(out.closed);
        EXPECT_EQ(out.paired, c.paired);
    }
}

TEST(RoomTable, BadJoinPackets) {
    struct Case {
        std::vector<std::uint8_t> packet;
        const char* refusal;
    };
    auto join_with_role = [](std::uint8_t role) { return build_join(encode_room("RADIO1"), role); };
    auto short_join = join_with_role(ROLE_STUDIO);
    // Cuts the packet down to the control header, which drops the role that follows it.
    short_join.resize(HDR_CTRL);
    const Case cases[] = {
        {short_join, "refuse #1 bad_join: JOIN without a role"},
        {{PKT_JOIN}, "refuse #1 bad_join: JOIN without a role"},
        {join_with_role(7), "refuse #1 bad_join: JOIN with unknown role 7"},
    };
    for (const auto& c : cases) {
        Loop loop;
        const auto out = loop.table.join(1, nullptr, "#1", "10.0.0.1", c.packet, T0,
                                         [](std::uint64_t) { return T0; });
        EXPECT_EQ(lines(out), std::vector<std::string>{c.refusal});
        // A refusal must leave nothing behind: no room opened for the code in the packet, and #1
        // not counted as joined.
        EXPECT_EQ(loop.table.rooms(), 0u);
        EXPECT_FALSE(loop.table.joined(1));
    }
}

TEST(RoomTable, JoinAckCarriesTheRoomsTokenAndTheStudioAloneItsGuestKey) {
    Loop loop;
    const RoomCode code = encode_room("RADIO1");
    const auto studio = loop.run(join(1, ROLE_STUDIO));
    const auto remoto = loop.run(join(2, ROLE_REMOTO));
    // The ack is the second action, after the log line. If the JOIN was refused there is only one,
    // and at() throws where a plain index would read past the end.
    ASSERT_EQ(studio.actions.at(1).kind, Kind::JoinAck);
    EXPECT_EQ(studio.actions[1].text, listen_token(kKey, code));
    EXPECT_EQ(studio.actions[1].guest_key, guest_key(kKey, code));
    ASSERT_EQ(remoto.actions.at(1).kind, Kind::JoinAck);
    EXPECT_EQ(remoto.actions[1].text, listen_token(kKey, code));
    EXPECT_EQ(remoto.actions[1].guest_key, "");
    EXPECT_EQ(studio.room_key, pack_room(code));
    EXPECT_EQ(loop.limits.room_of(listen_token(kKey, code)), pack_room(code));
}

TEST(RoomTable, Leaves) {
    struct Case {
        const char* what;
        std::vector<Step> before;
        std::uint64_t leaver;
        std::vector<std::string> actions;
        bool closed;
        int paired;
        std::size_t rooms_after;
    };
    // In the third case #3 took the STUDIO place at 10000, after #1 had been silent for the whole
    // 10 s allowed to an end alone. When #1 then leaves, it has no seat to give up: no log line,
    // no room closed, and #3 still in room 1.
    const Case cases[] = {
        {"the only end leaves: the room is gone",
         {join(1, ROLE_STUDIO)},
         1,
         {"log #1 left room 1 as STUDIO: BYE"},
         true,
         0,
         0},
        {"one of a pair leaves: its peer stays alone",
         {join(1, ROLE_STUDIO), join(2, ROLE_REMOTO)},
         2,
         {"log #2 left room 1 as REMOTO: BYE"},
         false,
         -1,
         1},
        {"a replaced end takes nothing with it",
         {join(1, ROLE_STUDIO), join(3, ROLE_STUDIO, 10000)},
         1,
         {},
         false,
         0,
         1},
        {"a connection that never joined", {join(1, ROLE_STUDIO)}, 5, {}, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop;
        for (const auto& s : c.before)
            loop.run(s);
        const auto out = loop.run(leave(c.leaver));
        EXPECT_EQ(lines(out), c.actions);
        EXPECT_EQ(out.closed, c.closed);
        EXPECT_EQ(out.paired, c.paired);
        // The table's count and the one in the limits must move together. A room left behind in
        // the limits would go on using up a place after its table had dropped it.
        EXPECT_EQ(loop.table.rooms(), c.rooms_after);
        EXPECT_EQ(loop.limits.rooms(), c.rooms_after);
        EXPECT_FALSE(loop.table.joined(c.leaver));
    }
}

TEST(RoomTable, DroppedEndsAreLoggedSo) {
    Loop loop;
    loop.run(join(1, ROLE_STUDIO));
    const auto out = loop.table.leave(1, "#1 10.0.0.1:5000", "silent for 30 s", false);
    EXPECT_EQ(lines(out),
              std::vector<std::string>{
                  "log #1 10.0.0.1:5000 dropped from room 1 as STUDIO: silent for 30 s"});
}

TEST(RoomTable, AnEmptiedRoomIsGoneWithItsTokenAndNumber) {
    Loop loop;
    const std::string token = listen_token(kKey, encode_room("RADIO1"));
    loop.run(join(1, ROLE_STUDIO));
    loop.run(join(2, ROLE_REMOTO));
    // The studio goes first and the room stays open for the REMOTO, so token and label must go on
    // working until the last end has left.
    loop.run(leave(1));
    EXPECT_NE(loop.limits.room_of(token), 0u);
    EXPECT_EQ(loop.table.label(pack_room(encode_room("RADIO1"))), "room 1");
    const auto out = loop.run(leave(2));
    EXPECT_TRUE(out.closed);
    // The outcome still carries the number of the room it has just closed, because label() can no
    // longer tell it and answers "room ?" from here on.
    EXPECT_EQ(out.room_id, 1u);
    EXPECT_EQ(loop.limits.room_of(token), 0u);
    EXPECT_EQ(loop.table.label(pack_room(encode_room("RADIO1"))), "room ?");
    // The same code opens a new room, with a number of its own.
    const auto again = loop.run(join(3, ROLE_REMOTO, 100));
    // Numbers are not used again: the second opening of RADIO1 is room 2, though its code, and so
    // its token, are the same as before.
    EXPECT_TRUE(again.opened);
    EXPECT_EQ(lines(again)[0], "log #3 joined room 2 as REMOTO");
}

TEST(RoomTable, Forwarding) {
    using Route = RoomTable::Route;
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::uint64_t from;
        bool member;
        // 0 means nobody, and `member` tells the two kinds apart: an end alone in its room is a
        // member without a peer, while a connection without a seat is no member and gets zeros
        // throughout.
        std::uint64_t to;
        std::uint8_t role;
    };
    // In the replacement cases #2 was last heard at 0 and #3 joins at 3000, just enough silence
    // for a paired holder. From then on #1's packets go to #3, and #2 has no route at all.
    const Case cases[] = {
        {"before any JOIN", {}, 1, false, 0, 0},
        {"alone in the room: nobody to send to", {join(1, ROLE_STUDIO)}, 1, true, 0, ROLE_STUDIO},
        {"studio to its remoto",
         {join(1, ROLE_STUDIO), join(2, ROLE_REMOTO)},
         1,
         true,
         2,
         ROLE_STUDIO},
        {"remoto to its studio",
         {join(1, ROLE_STUDIO), join(2, ROLE_REMOTO)},
         2,
         true,
         1,
         ROLE_REMOTO},
        {"the peer left",
         {join(1, ROLE_STUDIO), join(2, ROLE_REMOTO), leave(2)},
         1,
         true,
         0,
         ROLE_STUDIO},
        {"to whoever replaced the peer",
         {join(1, ROLE_STUDIO), join(2, ROLE_REMOTO), join(3, ROLE_REMOTO, 3000)},
         1,
         true,
         3,
         ROLE_STUDIO},
        {"a replaced end forwards nothing",
         {join(1, ROLE_STUDIO), join(2, ROLE_REMOTO), join(3, ROLE_REMOTO, 3000)},
         2,
         false,
         0,
         0},
        {"rooms are apart",
         {join(1, ROLE_STUDIO), join(2, ROLE_REMOTO, 0, "OTHER")},
         1,
         true,
         0,
         ROLE_STUDIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop;
        for (const auto& s : c.steps)
            loop.run(s);
        const Route r = loop.table.forward(c.from);
        EXPECT_EQ(r.member, c.member);
        EXPECT_EQ(r.to, c.to);
        // The peer's own connection, as its JOIN handed it in.
        EXPECT_EQ(r.to_end, c.to != 0 ? &loop.ends[c.to] : nullptr);
        // The sender's own role, not the receiver's: studio to remoto gives ROLE_STUDIO.
        EXPECT_EQ(r.role, c.role);
        EXPECT_EQ(r.room_key, c.member ? pack_room(encode_room("RADIO1")) : 0u);
    }
}

TEST(RoomTable, GuestLinks) {
    const RoomCode code = encode_room("AB");
    const std::string token = listen_token(kKey, code);
    const std::string key = guest_key(kKey, code);
    struct Case {
        const char* what;
        std::vector<Step> before;
        std::map<std::uint64_t, int> heard;
        // The token finds the room, and the key must then be the one made for that room. A token
        // without a room gives no_guest_room; the right token with the key of CD gives
        // bad_guest_key.
        std::string token, key;
        int at;
        std::vector<std::string> actions;
    };
    // The REMOTO is paired in both of the last cases, so the 3 s rule applies. Heard at 1000 and
    // asked at 2000, it has been quiet for 1000 ms and keeps its place; heard at 0 and asked at
    // 3000, it does not. Even then the actions hold no close for #2, only the log line and the
    // go-ahead for the guest.
    const Case cases[] = {
        {"the studio's room takes its guest",
         {join(1, ROLE_STUDIO, 0, "AB")},
         {},
         token,
         key,
         0,
         {"log #9 opened the guest link of room 1", "guest #9 AB"}},
        {"no room for the token",
         {join(1, ROLE_STUDIO, 0, "CD")},
         {},
         token,
         key,
         0,
         {"refuse #9 no_guest_room: no room for that guest link"}},
        {"a key that is not the room's",
         {join(1, ROLE_STUDIO, 0, "AB")},
         {},
         token,
         guest_key(kKey, encode_room("CD")),
         0,
         {"refuse #9 bad_guest_key: guest key refused for room 1"}},
        {"a live REMOTO keeps its place",
         {join(1, ROLE_STUDIO, 0, "AB"), join(2, ROLE_REMOTO, 0, "AB")},
         {{2, 1000}},
         token,
         key,
         2000,
         {"refuse #9 role_taken: guest refused: room 1 already has a live REMOTO"}},
        {"a quiet REMOTO does not",
         {join(1, ROLE_STUDIO, 0, "AB"), join(2, ROLE_REMOTO, 0, "AB")},
         {},
         token,
         key,
         3000,
         {"log #9 opened the guest link of room 1", "guest #9 AB"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop;
        for (const auto& s : c.before)
            loop.run(s);
        for (const auto& [id, at] : c.heard)
            loop.heard[id] = at;
        const auto out =
            loop.table.guest_open(9, "#9", c.token, c.key, T0 + ms(c.at),
                                  [&](std::uint64_t id) { return T0 + ms(loop.heard.at(id)); });
        EXPECT_EQ(lines(out), c.actions);
        // Opening the link takes no seat: the guest's JOIN does.
        EXPECT_FALSE(loop.table.joined(9));
    }
}

TEST(RoomTable, ListenersFindTheHolderOfARoleInAListedRoom) {
    Loop loop({100, 0, {"RADIO1", "OTHER"}});
    loop.run(join(1, ROLE_STUDIO));
    const std::uint64_t key = pack_room(encode_room("RADIO1"));
    EXPECT_EQ(loop.table.find_end(key, ROLE_STUDIO).holder, 1u);
    EXPECT_EQ(loop.table.find_end(key, ROLE_STUDIO).room_id, 1u);
    // A vacant role in an open room and a listed room that nobody has opened both answer with
    // holder 0, so a caller needs only one check for "nobody there".
    EXPECT_EQ(loop.table.find_end(key, ROLE_REMOTO).holder, 0u);
    EXPECT_EQ(loop.table.find_end(pack_room(encode_room("OTHER")), ROLE_STUDIO).holder, 0u);
}

// The limits count every loop's rooms: two tables over one set of limits.
TEST(RoomTable, LimitsAreSharedByEveryLoop) {
    RoomLimits limits({2, 1});
    RoomTable a(Loop::settings({}), limits), b(Loop::settings({}), limits);
    // Every JOIN comes at T0, as STUDIO, for a room not yet open, so silence and replacement play
    // no part and only the limits decide.
    auto run = [](RoomTable& t, std::uint64_t id, const char* room, const char* address) {
        return lines(t.join(id, nullptr, "#" + std::to_string(id), address,
                            build_join(encode_room(room), ROLE_STUDIO), T0,
                            [](std::uint64_t) { return T0; }));
    };
    EXPECT_EQ(run(a, 1, "A", "10.0.0.1")[0], "log #1 joined room 1 as STUDIO");
    // The same address on another loop: its one room is already open.
    EXPECT_EQ(run(b, 2, "B", "10.0.0.1")[0],
              "close #2 room_limit: JOIN refused: 1 rooms already open from this address "
              "(--max-rooms-per-ip)");
    // Rooms are numbered across the tables: the first one on b is number 2. The refused JOIN of #2
    // used no number up.
    EXPECT_EQ(run(b, 3, "B", "10.0.0.2")[0], "log #3 joined room 2 as STUDIO");
    EXPECT_EQ(run(a, 4, "C", "10.0.0.3")[0], "close #4 room_limit: room limit (2) reached");
    EXPECT_EQ(limits.rooms(), 2u);
    // A room closing on one loop makes space on the other, for the address too.
    a.leave(1, "#1", "BYE", true);
    EXPECT_EQ(limits.rooms_of("10.0.0.1"), 0u);
    // Only B is open now and this address holds no room, so both limits let D in. It becomes room
    // 3: the number of the closed room is not given out again.
    EXPECT_EQ(run(b, 5, "D", "10.0.0.1")[0], "log #5 joined room 3 as STUDIO");
}

}  // namespace
}  // namespace vn
