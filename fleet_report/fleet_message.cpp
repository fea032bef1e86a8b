#include "fleet_report/fleet_message.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

struct KindName {
    std::uint16_t kind;
    const char* name;
};
constexpr std::array<KindName, 20> kKinds{{
    {CMN_JOURNAL_PAGE_START, "page_started"},
    {CMN_JOURNAL_PAGE_END, "page_ended"},
    {CMN_JOURNAL_PAGE_PREEMPTED, "page_preempted"},
    {CMN_JOURNAL_PAGE_WAIT, "page_waiting"},
    {CMN_JOURNAL_PAGE_REFUSED, "page_refused"},
    {CMN_JOURNAL_CALL_IN, "call_in"},
    {CMN_JOURNAL_CALL_OUT, "call_out"},
    {CMN_JOURNAL_CALL_END, "call_ended"},
    {CMN_JOURNAL_CALL_REFUSED, "call_refused"},
    {CMN_JOURNAL_REGISTRATION, "registration"},
    {CMN_JOURNAL_DAEMON_ENDED, "program_ended"},
    {CMN_JOURNAL_APP_RESTART, "application_restarted"},
    {CMN_JOURNAL_APP_DOWN, "application_down"},
    {CMN_JOURNAL_APP_UP, "application_up"},
    {CMN_JOURNAL_SETTINGS_SAVED, "settings_saved"},
    {CMN_JOURNAL_LOGIN, "login"},
    {CMN_JOURNAL_LOGIN_FAILED, "login_failed"},
    {CMN_JOURNAL_UNIT_RESTART, "unit_restart"},
    {CMN_JOURNAL_FACTORY_RESET, "factory_reset"},
    {CMN_JOURNAL_SETTINGS_RESTORED, "settings_restored"},
}};

constexpr std::array<const char*, 5> kSources{"none", "sip", "onvif", "multicast", "pattern"};
constexpr std::array<const char*, 10> kReasons{"none",      "resumed",   "higher",    "ended",
                                               "withdrawn", "rejecting", "preempted", "exited",
                                               "signalled", "not_placed"};

const char* SourceName(std::uint8_t s)
{
    return s < kSources.size() ? kSources[s] : "unknown";
}

const char* ReasonName(std::uint8_t r)
{
    return r < kReasons.size() ? kReasons[r] : "unknown";
}

void Add(std::string& out, const char* key, std::string_view jsonValue)
{
    out += ',';
    out += FleetJsonString(key);
    out += ':';
    out += jsonValue;
}

void AddInt(std::string& out, const char* key, long long v)
{
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%lld", v);
    Add(out, key, std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

void AddText(std::string& out, const char* key, std::string_view v)
{
    Add(out, key, FleetJsonString(v));
}

// The record's own time as ISO 8601 UTC with milliseconds.
std::string IsoTime(std::int64_t timeUs)
{
    time_t s = static_cast<time_t>(timeUs / 1000000);
    long ms = static_cast<long>((timeUs % 1000000) / 1000);
    if (ms < 0) {
        --s;
        ms += 1000;
    }
    tm t{};
    if (!gmtime_r(&s, &t))
        return "1970-01-01T00:00:00.000Z";
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, n)
                                                             : std::string("?");
}

std::string Head(const FleetIdentity& who)
{
    std::string out = "{\"v\":";
    out += std::to_string(FLEET_SCHEMA_VERSION);
    AddText(out, "unit", who.id);
    return out;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string DecodeColumn(std::string_view col)
{
    std::string out;
    if (!col.empty() && col[0] == ' ')
        return out;
    for (std::size_t i = 0; i < col.size(); ++i) {
        if (col[i] == '%' && i + 2 < col.size() && HexValue(col[i + 1]) >= 0 &&
            HexValue(col[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(col[i + 1]) * 16 + HexValue(col[i + 2]));
            i += 2;
        } else {
            out += col[i];
        }
    }
    return out;
}

// A column of digits (at most five) as a number, or -1.
int Count(std::string_view col)
{
    if (col.empty() || col.size() > 5)
        return -1;
    int n = 0;
    for (char c : col) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// What the source of a page is: its kind, its channel or pattern and the channel's settings.
void AddSource(std::string& out, const cmn_journal_rec_s& rec, const FleetChannel* channel)
{
    AddText(out, "source", SourceName(rec.source));
    if (rec.source == CMN_JOURNAL_SOURCE_MULTICAST)
        AddInt(out, "channel", rec.id);
    else if (rec.source == CMN_JOURNAL_SOURCE_PATTERN)
        AddInt(out, "pattern", rec.id);
    if (channel && rec.source == CMN_JOURNAL_SOURCE_MULTICAST) {
        AddText(out, "group", channel->group);
        AddInt(out, "port", channel->port);
        if (channel->codec >= 0)
            AddInt(out, "codec", channel->codec);
    }
}

// The sender and the counts of a stream, as members of the object `out` builds.
void AddFigures(std::string& out, const rcv_stream_s& s)
{
    if (s.sender[0] || s.sender[1] || s.sender[2] || s.sender[3]) {
        char who[32];
        int n = std::snprintf(who, sizeof who, "%u.%u.%u.%u:%u", s.sender[0], s.sender[1],
                              s.sender[2], s.sender[3], s.sender_port);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof who)
            AddText(out, "sender", std::string_view(who, static_cast<std::size_t>(n)));
    }
    AddInt(out, "ssrc", s.ssrc);
    AddInt(out, "packets", s.packets);
    AddInt(out, "lost", s.lost);
    AddInt(out, "late", s.late);
    AddInt(out, "jitter_us", s.jitter_us);
}

} // namespace

bool FleetStreamValid(const rcv_stream_s& s, int channel) noexcept
{
    return s.magic == RCV_STREAM_MAGIC && s.version == RCV_STREAM_VERSION && s.channel == channel &&
           s.stream != 0;
}

std::string FleetReceiptJson(const FleetIdentity& who, std::uint64_t seq,
                             const cmn_journal_rec_s& start, const FleetChannel* channel,
                             const rcv_stream_s& heard)
{
    std::string out = FleetEventHead(who, seq, heard.first_sample_us);
    AddText(out, "kind", "receipt");
    AddSource(out, start, channel);
    // The page's own start, so that a collector can tell two pages of one channel apart.
    AddText(out, "page_time", IsoTime(start.time_us));
    AddInt(out, "first_sample_us", heard.first_sample_us);
    AddInt(out, "first_packet_us", heard.first_packet_us);
    AddFigures(out, heard);
    out += '}';
    return out;
}

bool FleetParseSystemInfo(std::string_view line, FleetState* st)
{
    if (!st)
        return false;
    std::array<std::string_view, 15> col;
    std::size_t n = 0, from = 0;
    for (;;) {
        std::size_t comma = line.find(',', from);
        if (n == col.size())
            return false;
        col[n++] = line.substr(from, comma == std::string_view::npos ? comma : comma - from);
        if (comma == std::string_view::npos)
            break;
        from = comma + 1;
    }
    if (n != col.size())
        return false;
    int nums[] = {Count(col[6]), Count(col[7]), Count(col[8]), Count(col[9]), Count(col[14])};
    for (int v : nums)
        if (v < 0)
            return false;
    st->talkState = nums[0];
    st->broadcastState = nums[1];
    st->playing = nums[2];
    st->pattern = nums[3];
    st->channel = nums[4];
    st->talkAccount = DecodeColumn(col[2]);
    st->broadcastAccount = DecodeColumn(col[3]);
    st->connectedAccount = DecodeColumn(col[13]);
    st->infoRead = true;
    return true;
}

const char* FleetEventName(std::uint16_t kind) noexcept
{
    for (const KindName& k : kKinds)
        if (k.kind == kind)
            return k.name;
    return nullptr;
}

std::string FleetTopic(std::string_view prefix, std::string_view unitId, std::string_view leaf)
{
    std::string t;
    t.reserve(prefix.size() + unitId.size() + leaf.size() + 2);
    t.append(prefix).append("/").append(unitId).append("/").append(leaf);
    return t;
}

std::string FleetJsonString(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        }
    }
    out += '"';
    return out;
}

std::string FleetStatusJson(const FleetIdentity& who, const FleetState& st, std::int64_t timeUs,
                            long uptimeS)
{
    std::string out = Head(who);
    Add(out, "online", "true");
    AddText(out, "time", IsoTime(timeUs));
    AddText(out, "name", who.name);
    AddText(out, "ip", who.ip);
    AddText(out, "mac", who.mac);
    AddText(out, "model", who.model);
    AddText(out, "version", who.version);
    AddInt(out, "uptime_s", uptimeS);
    std::string plays = "{\"known\":";
    plays += st.infoRead ? "true" : "false";
    AddInt(plays, "kind", st.playing);
    AddInt(plays, "channel", st.channel);
    AddInt(plays, "pattern", st.pattern);
    AddText(plays, "account", st.connectedAccount);
    plays += '}';
    Add(out, "playing", plays);
    std::string reg = "{\"talk\":{\"account\":" + FleetJsonString(st.talkAccount);
    AddInt(reg, "state", st.talkState);
    reg += "},\"broadcast\":{\"account\":" + FleetJsonString(st.broadcastAccount);
    AddInt(reg, "state", st.broadcastState);
    reg += "}}";
    Add(out, "registrations", reg);
    static constexpr std::array<const char*, 5> kLeds{"idle", "playing", "failure", "blink",
                                                      "unset"};
    std::string board = std::string("{\"known\":") + (st.boardRead ? "true" : "false");
    AddText(board, "led",
            st.led >= 0 && static_cast<std::size_t>(st.led) < kLeds.size() ? kLeds[st.led]
                                                                           : "unknown");
    Add(board, "output", st.output ? "true" : "false");
    Add(board, "pulse", st.outputPulse ? "true" : "false");
    board += '}';
    Add(out, "board", board);
    std::string faults = std::string("{\"failure\":") + (st.failure ? "true" : "false");
    AddInt(faults, "restarts", st.restarts);
    Add(faults, "application_down", st.down ? "true" : "false");
    faults += '}';
    Add(out, "faults", faults);
    out += '}';
    return out;
}

std::string FleetOfflineJson(const FleetIdentity& who, std::string_view why)
{
    std::string out = Head(who);
    Add(out, "online", "false");
    AddText(out, "reason", why);
    out += '}';
    return out;
}

std::string FleetEventHead(const FleetIdentity& who, std::uint64_t seq, std::int64_t timeUs)
{
    std::string out = Head(who);
    AddInt(out, "seq", static_cast<long long>(seq));
    AddText(out, "time", IsoTime(timeUs));
    return out;
}

std::string FleetEventJson(const FleetIdentity& who, std::uint64_t seq,
                           const cmn_journal_rec_s& rec, const FleetChannel* channel,
                           const rcv_stream_s* heard)
{
    std::string out = FleetEventHead(who, seq, rec.time_us);
    const char* name = FleetEventName(rec.kind);
    AddText(out, "kind", name ? name : "unknown");
    if (!name)
        AddInt(out, "kind_no", rec.kind);
    char text[CMN_JOURNAL_TEXT_SIZE + 1] = {};
    std::memcpy(text, rec.text, CMN_JOURNAL_TEXT_SIZE);
    std::string_view t(text, strnlen(text, CMN_JOURNAL_TEXT_SIZE));

    switch (rec.kind) {
    case CMN_JOURNAL_PAGE_START:
    case CMN_JOURNAL_PAGE_END:
    case CMN_JOURNAL_PAGE_PREEMPTED:
    case CMN_JOURNAL_PAGE_WAIT:
    case CMN_JOURNAL_PAGE_REFUSED:
    case CMN_JOURNAL_CALL_END:
    case CMN_JOURNAL_CALL_REFUSED:
        AddSource(out, rec, channel);
        AddText(out, "reason", ReasonName(rec.reason));
        if (rec.by != CMN_JOURNAL_SOURCE_NONE) {
            std::string by = "{\"source\":" + FleetJsonString(SourceName(rec.by));
            AddInt(by, "id", rec.by_id);
            by += '}';
            Add(out, "by", by);
        }
        if (rec.kind == CMN_JOURNAL_PAGE_PREEMPTED)
            Add(out, "waits", rec.value ? "true" : "false");
        if (rec.source == CMN_JOURNAL_SOURCE_MULTICAST &&
            (rec.kind == CMN_JOURNAL_PAGE_END || rec.kind == CMN_JOURNAL_PAGE_PREEMPTED)) {
            Add(out, "heard", heard ? "true" : "false");
            if (heard) {
                std::string fig = "{";
                AddInt(fig, "duration_ms", (heard->last_packet_us - heard->first_packet_us) / 1000);
                fig.erase(1, 1); // the comma AddInt put before the first member
                AddFigures(fig, *heard);
                fig += '}';
                Add(out, "stream", fig);
            }
        }
        if (rec.kind == CMN_JOURNAL_CALL_END || rec.kind == CMN_JOURNAL_CALL_REFUSED)
            AddText(out, "account", t);
        break;
    case CMN_JOURNAL_CALL_IN:
    case CMN_JOURNAL_CALL_OUT:
        AddText(out, "account", t);
        break;
    case CMN_JOURNAL_REGISTRATION:
        AddText(out, "account_kind", rec.id == 0 ? "broadcast" : "talk");
        AddText(out, "account", t);
        AddInt(out, "state", rec.value);
        break;
    case CMN_JOURNAL_DAEMON_ENDED:
        AddText(out, "program", t);
        AddText(out, "reason", ReasonName(rec.reason));
        AddInt(out, rec.reason == CMN_JOURNAL_REASON_SIGNALLED ? "signal" : "status", rec.value);
        break;
    case CMN_JOURNAL_APP_RESTART:
        AddInt(out, "restarts", rec.value);
        break;
    case CMN_JOURNAL_APP_UP:
        Add(out, "complete", rec.value == 0 ? "true" : "false");
        break;
    case CMN_JOURNAL_SETTINGS_SAVED:
        AddText(out, "screen", t);
        AddInt(out, "values", rec.value);
        break;
    default:
        if (!t.empty())
            AddText(out, "who", t);
        break;
    }
    out += '}';
    return out;
}

std::string FleetDroppedJson(const FleetIdentity& who, std::uint64_t seq, std::uint64_t count,
                             std::int64_t timeUs)
{
    std::string out = FleetEventHead(who, seq, timeUs);
    AddText(out, "kind", "dropped");
    AddInt(out, "count", static_cast<long long>(count));
    out += '}';
    return out;
}
