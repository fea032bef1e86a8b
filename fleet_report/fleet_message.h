// What the reporter says to the broker: the topics and the JSON of each message, built from
// plain records so that every text can be checked without a broker.
#pragma once

#include "clients/rcv_if/rcv_stream.h"
#include "common/cmn_journal.h"

#include <cstdint>
#include <string>
#include <string_view>

// Every message carries this as "v"; a collector skips versions it does not know.
constexpr int FLEET_SCHEMA_VERSION = 1;

// Who the unit is: its identity arguments and the software's version.
struct FleetIdentity {
    std::string name;
    std::string id; // the unit ID, the topic's second level
    std::string ip;
    std::string mac;
    std::string model;
    std::string version;
};

// What the status message shows; compared as a whole to tell a change.
struct FleetState {
    int playing = 0;         // what plays, as system_info.csv says (0 idle)
    int pattern = 0;         // the pattern that plays, 0 none
    int channel = 0;         // the multicast channel that plays, 0 none
    int talkState = 0;       // registration states: 1 blank, 2 registering, 3 registered,
    int broadcastState = 0;  // 4 failed (0 unknown)
    std::string talkAccount; // as system_info.csv names them
    std::string broadcastAccount;
    std::string connectedAccount;
    bool infoRead = false;    // system_info.csv could be read
    bool failure = false;     // the failure flag is up
    int restarts = 0;         // application restarts by the supervisor seen in the journal
    bool down = false;        // the supervisor gave up: the application stays down
    bool boardRead = false;   // io_event's board state could be read
    int led = 0;              // status-LED pattern as io_event publishes it
    bool output = false;      // the contact output is active
    bool outputPulse = false; // ... last pulsed rather than held

    bool operator==(const FleetState&) const = default;
};

// A multicast channel as its settings screen has it, for the events of that channel.
struct FleetChannel {
    std::string group;
    int port = 0;
    int codec = -1; // RTP payload type; -1 unknown
};

// One line of system_info.csv (15 columns, texts %-escaped, an empty text a single space)
// into the state's playing and registration fields and infoRead. False, with the state
// untouched, for anything else: a file caught while io_event rewrites it reads as no line.
bool FleetParseSystemInfo(std::string_view line, FleetState* st);

// "<prefix>/<unit id>/<leaf>".
std::string FleetTopic(std::string_view prefix, std::string_view unitId, std::string_view leaf);

// `text` as a JSON string literal, quotes included; bytes that are not printable ASCII are
// escaped, so any text (a unit name, an account) yields valid JSON.
std::string FleetJsonString(std::string_view text);

// The retained status of a unit that is up.
std::string FleetStatusJson(const FleetIdentity& who, const FleetState& st, std::int64_t timeUs,
                            long uptimeS);
// The retained status the broker publishes for us when the connection is lost (last will),
// and the one we publish ourselves when reporting is switched off or the program ends.
std::string FleetOfflineJson(const FleetIdentity& who, std::string_view why);

// The event of one journal record; `channel` describes the record's multicast channel (or
// is null). Kinds the reporter does not know give "kind":"unknown" with the number. The end
// of a multicast page (ended, preempted) says whether it was heard and, with `heard` (the
// stream the unit rendered for it), that stream's figures; `heard` is null otherwise.
std::string FleetEventJson(const FleetIdentity& who, std::uint64_t seq,
                           const cmn_journal_rec_s& rec, const FleetChannel* channel,
                           const rcv_stream_s* heard = nullptr);
// The delivery receipt of the page that `start` (its journal record) began: the instant the
// unit rendered the first sample of `heard`, and the stream's figures so far.
std::string FleetReceiptJson(const FleetIdentity& who, std::uint64_t seq,
                             const cmn_journal_rec_s& start, const FleetChannel* channel,
                             const rcv_stream_s& heard);
// A stream record as read from its file: true when it is one (magic, version, channel).
bool FleetStreamValid(const rcv_stream_s& s, int channel) noexcept;
// The event that says `count` events were dropped, oldest first, while the broker was away.
std::string FleetDroppedJson(const FleetIdentity& who, std::uint64_t seq, std::uint64_t count,
                             std::int64_t timeUs);

// The opening of every event, without its closing brace: version, unit, seq and time.
std::string FleetEventHead(const FleetIdentity& who, std::uint64_t seq, std::int64_t timeUs);

// The event's name of a journal kind ("page_started" ...), or null for unknown kinds.
const char* FleetEventName(std::uint16_t kind) noexcept;
