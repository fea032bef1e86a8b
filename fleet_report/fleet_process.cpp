#include "fleet_report/fleet_process.h"

#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"
#include "event_control/event_board_state.h"
#include "event_control/libNotifyBus.h"
#include "fleet_report/fleet_command.h"
#include "fleet_report/fleet_journal.h"
#include "fleet_report/fleet_message.h"
#include "fleet_report/fleet_outbox.h"
#include "settings/ConfigFleetData.h"
#include "settings/ConfigMulticastData.h"
#include "settings/labelname.h"
#include "settings/py_interpreter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
char cMyName[CMN_NAME_SIZE];
const log_out_s* pLogOut = nullptr;
}

namespace
{

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int)
{
    g_stop = 1;
}

// A reporter with too many messages unacknowledged stops handing on more until the broker
// catches up, so a slow broker is held to this many in memory beyond the outbox.
constexpr int kInflightWindow = 32;
constexpr long kTickMs = 100;
constexpr long kStatePollMs = 250;
constexpr long kSettingsPollMs = 1000;
constexpr std::size_t kJournalBatch = 256;

std::int64_t MonoMs()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::int64_t WallUs()
{
    timespec t{};
    (void)clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A record file of exactly its record's size, whole, or false (missing, another size, not a
// regular file); `out` is left alone then.
template <typename T> bool ReadRecord(const char* path, T* out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    T rec{};
    struct stat st {
    };
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == sizeof rec &&
              read(fd, &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
    (void)close(fd);
    if (ok)
        *out = rec;
    return ok;
}

// The stream record of a channel's pipeline, or false (none yet, not a record).
bool ReadStream(int channel, rcv_stream_s* out)
{
    char path[64];
    int n = snprintf(path, sizeof path, "%s/ch%d.stream", RCV_STREAM_DIR, channel);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path)
        return false;
    rcv_stream_s s{};
    if (!ReadRecord(path, &s) || !FleetStreamValid(s, channel))
        return false;
    *out = s;
    return true;
}

std::string FirstLine(const char* path)
{
    FILE* f = fopen(path, "re");
    if (!f)
        return "";
    char line[128] = {};
    bool ok = fgets(line, sizeof line, f) != nullptr;
    (void)fclose(f);
    line[strcspn(line, "\r\n")] = '\0';
    return ok ? line : "";
}

// A regular file of at most 4 KiB, whole, or "" (missing, too big, not a regular file).
std::string SmallFile(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return "";
    std::string out;
    struct stat st {
    };
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
        char buf[4097];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0 && n <= 4096)
            out.assign(buf, static_cast<std::size_t>(n));
    }
    (void)close(fd);
    return out;
}

// The labels the settings refused, released on every path.
struct NgList {
    NGINFO ng{};
    NgList() { (void)InitNGInfo(&ng); }
    NgList(const NgList&) = delete;
    NgList& operator=(const NgList&) = delete;
    ~NgList() { FreePythonNGInfo(&ng); }
};

// Test seam: FLEET_OUTBOX_RECORDS (1 to the product's bound) makes the outbox smaller, so a
// test can fill it with a few events.
std::size_t OutboxRecords()
{
    const char* v = getenv("FLEET_OUTBOX_RECORDS");
    long n = v ? strtol(v, nullptr, 10) : 0;
    return n >= 1 && n <= static_cast<long>(FLEET_OUTBOX_RECORDS) ? static_cast<std::size_t>(n)
                                                                  : FLEET_OUTBOX_RECORDS;
}

std::string ConfigDir()
{
    const char* d = getenv("QEL_CONFIG_DIR");
    return d && *d ? d : "/mnt/data/config";
}

std::string JournalDir()
{
    const char* d = getenv(CMN_JOURNAL_DIR_ENV);
    return d && *d ? d : CMN_JOURNAL_DIR;
}

// What identifies one version of a file: a writer replaces it by renaming a new one in.
struct FileStamp {
    bool exists = false;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path)
{
    struct stat st {
    };
    FileStamp s;
    if (stat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

// Why a broker refused the connection, for both protocol versions' codes.
const char* RefusalText(int rc, bool v5)
{
    if (v5)
        return mosquitto_reason_string(rc);
    return mosquitto_connack_string(rc);
}

bool SameConnection(const FLEET_DATA& a, const FLEET_DATA& b)
{
    return a.Act == b.Act && a.Port == b.Port && a.Tls == b.Tls && a.Cmd == b.Cmd &&
           !strcmp(a.Host, b.Host) && !strcmp(a.User, b.User) && !strcmp(a.Pass, b.Pass) &&
           !strcmp(a.Cafile, b.Cafile) && !strcmp(a.Prefix, b.Prefix);
}

struct MosqDeleter {
    void operator()(mosquitto* m) const noexcept { mosquitto_destroy(m); }
};
using MosqPtr = std::unique_ptr<mosquitto, MosqDeleter>;

class Reporter
{
  public:
    explicit Reporter(FleetIdentity who) : who_(std::move(who)), journal_(JournalDir()) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter() { Close("stopped"); }

    void Start();
    void Tick();

  private:
    enum class Link { Off, Waiting, Connecting, Connected };

    void PollSettings(bool force);
    void PollState();
    void PollJournal();
    void PollReceipts();
    void Receipt(int channel);
    void Track(const cmn_journal_rec_s& r);
    void Apply(const FLEET_DATA& next);
    void Attempt();
    void Failed(const char* what, int rc);
    void Pump();
    void PublishStatus();
    int Publish(const std::string& topic, const std::string& payload, bool retain, int* mid);
    void Close(const char* why);

    static void OnConnect(mosquitto*, void* self, int rc) noexcept;
    static void OnDisconnect(mosquitto*, void* self, int rc) noexcept;
    static void OnPublish(mosquitto*, void* self, int mid) noexcept;
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg) noexcept;
    void Command(const mosquitto_message& msg);
    std::vector<std::string> CommandTopics() const;
    void Subscribe(std::vector<std::string> next);

    FleetIdentity who_;
    FLEET_DATA cfg_{};
    bool on_ = false;
    FileStamp settingsStamp_;
    FileStamp multicastStamp_;
    std::array<FleetChannel, MULTICAST_CHANNELS> channels_{};
    // The multicast page of each channel that has begun and not ended, and the stream number
    // last receipted there: a page is receipted once, by a stream it did not have before.
    struct OpenPage {
        bool open = false;
        bool heard = false;
        cmn_journal_rec_s start{};
    };
    std::array<OpenPage, MULTICAST_CHANNELS> pages_{};
    std::array<std::uint32_t, MULTICAST_CHANNELS> receipted_{};
    std::int64_t nextSettingsMs_ = 0;

    FleetJournalTail journal_;
    FleetOutbox outbox_{OutboxRecords()};
    std::uint64_t seq_ = 0;

    FleetState state_;
    bool statusDirty_ = true;
    std::int64_t nextStateMs_ = 0;
    std::int64_t lastStatusMs_ = 0;
    std::int64_t startMs_ = MonoMs();

    MosqPtr mosq_;
    Link link_ = Link::Off;
    bool v5_ = true;
    bool everConnected_ = false;
    int failures_ = 0;
    std::int64_t nextAttemptMs_ = 0;
    int inflight_ = 0;
    std::string statusTopic_, eventTopic_, commandTopic_;
    // The command topics taken (the unit's own and its zones'), and those left while the
    // broker was away: the persistent session still holds them until they are unsubscribed.
    std::vector<std::string> commandTopics_;
    std::vector<std::string> staleTopics_;
};

void Reporter::Start()
{
    // What the journal holds already is not sent, but it says how often the supervisor
    // restarted the application, this reporter included.
    std::vector<cmn_journal_rec_s> past;
    journal_.SkipToEnd(&past);
    for (const cmn_journal_rec_s& r : past)
        Track(r);
    PollSettings(true);
    PollState();
}

void Reporter::Track(const cmn_journal_rec_s& r)
{
    if (r.kind == CMN_JOURNAL_APP_RESTART) {
        state_.restarts = r.value;
        state_.down = false;
        statusDirty_ = true;
    } else if (r.kind == CMN_JOURNAL_APP_DOWN) {
        state_.down = true;
        statusDirty_ = true;
    }
}

void Reporter::PollSettings(bool force)
{
    std::int64_t now = MonoMs();
    if (!force && now < nextSettingsMs_)
        return;
    nextSettingsMs_ = now + kSettingsPollMs;

    std::string dir = ConfigDir();
    FileStamp mc = StampOf(dir + "/Config_Multicast.json");
    if (force || !(mc == multicastStamp_)) {
        multicastStamp_ = mc;
        MULTICAST_DATA m{};
        NgList ng;
        if (ReadConfigMulticast(&m, &ng.ng) == 1) {
            for (int n = 1; n <= MULTICAST_CHANNELS; ++n) {
                MULTICAST_DATA_BLOCK b = MulticastBlock(&m, n);
                FleetChannel& c = channels_[static_cast<std::size_t>(n - 1)];
                c.group.assign(b.Ip, strnlen(b.Ip, sizeof b.Ip));
                c.port = b.Port;
                c.codec = b.Cod;
            }
        }
    }

    FileStamp st = StampOf(dir + "/Config_Fleet.json");
    if (!force && st == settingsStamp_)
        return;
    settingsStamp_ = st;
    FLEET_DATA next{};
    NgList ng;
    if (ReadConfigFleet(&next, &ng.ng) != 1) {
        FLEET_LOG(LOG_LV_ERR, "Fleet settings not read: reporting stays as it was");
        return;
    }
    if (ng.ng.Length > 0)
        FLEET_LOG(LOG_LV_WARNING, "Fleet settings: %zu values damaged, read as factory values",
                  ng.ng.Length);
    Apply(next);
}

void Reporter::Apply(const FLEET_DATA& next)
{
    bool same = SameConnection(cfg_, next);
    std::uint16_t oldInterval = cfg_.Interval;
    cfg_ = next;
    if (cfg_.Interval == 0)
        cfg_.Interval = 60;
    if (same && mosq_) {
        if (oldInterval != cfg_.Interval)
            statusDirty_ = true;
        // A change of zones only: taken on the same connection.
        Subscribe(CommandTopics());
        return;
    }
    Close(next.Act == 1 ? "reconfigured" : "switched off");
    on_ = cfg_.Act == 1 && cfg_.Host[0] != '\0' && cfg_.Prefix[0] != '\0';
    if (!on_) {
        Subscribe({});
        FLEET_LOG(LOG_LV_NOTICE,
                  cfg_.Act == 1 ? "reporting on, but no broker or prefix is set" : "reporting off");
        return;
    }
    statusTopic_ = FleetTopic(cfg_.Prefix, who_.id, "status");
    eventTopic_ = FleetTopic(cfg_.Prefix, who_.id, "event");
    commandTopic_ = FleetTopic(cfg_.Prefix, who_.id, "command");
    Subscribe(CommandTopics());
    // One session per unit: the broker keeps what it had not delivered across our reconnects.
    std::string clientId = "qel-" + who_.id + "-" + who_.mac;
    mosq_.reset(mosquitto_new(clientId.c_str(), false, this));
    if (!mosq_) {
        FLEET_LOG(LOG_LV_ERR, "MQTT client not made: %s", strerror(errno));
        on_ = false;
        return;
    }
    mosquitto_connect_callback_set(mosq_.get(), OnConnect);
    mosquitto_disconnect_callback_set(mosq_.get(), OnDisconnect);
    mosquitto_publish_callback_set(mosq_.get(), OnPublish);
    mosquitto_message_callback_set(mosq_.get(), OnMessage);
    v5_ = true;
    failures_ = 0;
    everConnected_ = false;
    link_ = Link::Waiting;
    nextAttemptMs_ = 0;
    FLEET_LOG(LOG_LV_NOTICE, "reporting to %s:%u%s as %s", cfg_.Host, cfg_.Port,
              cfg_.Tls ? " (TLS)" : "", statusTopic_.c_str());
}

void Reporter::Failed(const char* what, int rc)
{
    ++failures_;
    int wait = FleetBackoffS(failures_, FLEET_BACKOFF_CAP_S);
    nextAttemptMs_ = MonoMs() + wait * 1000L;
    link_ = Link::Waiting;
    // Once per attempt, and attempts are spaced by the back-off: never a tight loop.
    FLEET_LOG(LOG_LV_WARNING, "broker %s:%u: %s (%d); attempt %d, next in %d s", cfg_.Host,
              cfg_.Port, what, rc, failures_, wait);
}

void Reporter::Attempt()
{
    mosquitto* m = mosq_.get();
    (void)mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION,
                               v5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    int rc = mosquitto_username_pw_set(m, cfg_.User[0] ? cfg_.User : nullptr,
                                       cfg_.User[0] && cfg_.Pass[0] ? cfg_.Pass : nullptr);
    // Without a CA file of its own the broker is checked against the system's authorities.
    if (rc == MOSQ_ERR_SUCCESS && cfg_.Tls)
        rc = mosquitto_tls_set(m, cfg_.Cafile[0] ? cfg_.Cafile : nullptr,
                               cfg_.Cafile[0] ? nullptr : "/etc/ssl/certs", nullptr, nullptr,
                               nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        Failed(cfg_.Tls ? "TLS set-up refused (CA file)" : "client set-up refused", rc);
        return;
    }
    std::string offline = FleetOfflineJson(who_, "connection lost");
    rc = mosquitto_will_set(m, statusTopic_.c_str(), static_cast<int>(offline.size()),
                            offline.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = everConnected_ ? mosquitto_reconnect_async(m)
                            : mosquitto_connect_async(m, cfg_.Host, cfg_.Port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        Failed(rc == MOSQ_ERR_TLS ? "TLS refused" : mosquitto_strerror(rc), rc);
        return;
    }
    everConnected_ = true; // the client now holds host and port for reconnects
    link_ = Link::Connecting;
}

void Reporter::OnConnect(mosquitto*, void* self, int rc) noexcept
{
    auto* r = static_cast<Reporter*>(self);
    if (rc == 0) {
        r->link_ = Link::Connected;
        if (r->failures_ > 0 || !r->lastStatusMs_)
            FLEET_LOG(LOG_LV_NOTICE, "connected to broker %s:%u (MQTT %s)", r->cfg_.Host,
                      r->cfg_.Port, r->v5_ ? "5" : "3.1.1");
        r->failures_ = 0;
        // What libmosquitto holds unacknowledged it sends again itself on this session.
        r->inflight_ = 0;
        r->statusDirty_ = true;
        for (const std::string& t : r->staleTopics_)
            if (mosquitto_unsubscribe(r->mosq_.get(), nullptr, t.c_str()) == MOSQ_ERR_SUCCESS)
                FLEET_LOG(LOG_LV_NOTICE, "commands no longer taken on %s", t.c_str());
        r->staleTopics_.clear();
        // QoS 0: a command is for now, and a broker keeps none for us while we are away.
        for (const std::string& t : r->commandTopics_)
            if (mosquitto_subscribe(r->mosq_.get(), nullptr, t.c_str(), 0) != MOSQ_ERR_SUCCESS)
                FLEET_LOG(LOG_LV_ERR, "commands not subscribed: %s", t.c_str());
        return;
    }
    if (r->v5_ && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
        // A 3.1.1 broker: the same again in its version, at once.
        r->v5_ = false;
        FLEET_LOG(LOG_LV_NOTICE, "broker %s:%u does not speak MQTT 5; using 3.1.1", r->cfg_.Host,
                  r->cfg_.Port);
        r->link_ = Link::Waiting;
        r->nextAttemptMs_ = 0;
        return;
    }
    r->Failed(RefusalText(rc, r->v5_), rc);
}

void Reporter::OnDisconnect(mosquitto*, void* self, int rc) noexcept
{
    auto* r = static_cast<Reporter*>(self);
    if (r->link_ == Link::Off)
        return;
    if (r->link_ == Link::Connected) {
        FLEET_LOG(LOG_LV_WARNING, "broker %s:%u lost (%d): events are kept until it is back",
                  r->cfg_.Host, r->cfg_.Port, rc);
        r->failures_ = 0;
        r->Failed("reconnecting", rc);
    } else if (r->link_ == Link::Connecting) {
        r->Failed("connection failed", rc);
    }
}

void Reporter::OnPublish(mosquitto*, void* self, int) noexcept
{
    auto* r = static_cast<Reporter*>(self);
    if (r->inflight_ > 0)
        --r->inflight_;
}

void Reporter::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) noexcept
{
    try {
        if (msg)
            static_cast<Reporter*>(self)->Command(*msg);
    } catch (...) {
        FLEET_LOG(LOG_LV_ERR, "command not handled: out of memory");
    }
}

std::vector<std::string> Reporter::CommandTopics() const
{
    std::vector<std::string> topics;
    if (!on_ || cfg_.Cmd != 1)
        return topics;
    topics.push_back(commandTopic_);
    std::string_view text(cfg_.Zones, strnlen(cfg_.Zones, sizeof cfg_.Zones));
    std::vector<std::string> zones;
    // The screen refuses such a list; one written by hand must not widen what is taken.
    if (!FleetParseZones(text, &zones))
        FLEET_LOG(LOG_LV_ERR, "zones \"%s\" refused: commands on the unit's own topic only",
                  FleetShownCommand(text).c_str());
    for (const std::string& z : zones)
        topics.push_back(FleetZoneTopic(cfg_.Prefix, z));
    return topics;
}

// Takes commands on `next` from now on: on the connection at once, else at the next connect.
void Reporter::Subscribe(std::vector<std::string> next)
{
    auto in = [](const std::vector<std::string>& v, const std::string& t) {
        return std::find(v.begin(), v.end(), t) != v.end();
    };
    bool live = link_ == Link::Connected && mosq_;
    for (const std::string& t : commandTopics_) {
        if (in(next, t))
            continue;
        if (live && mosquitto_unsubscribe(mosq_.get(), nullptr, t.c_str()) == MOSQ_ERR_SUCCESS)
            FLEET_LOG(LOG_LV_NOTICE, "commands no longer taken on %s", t.c_str());
        else if (!in(staleTopics_, t))
            staleTopics_.push_back(t);
    }
    staleTopics_.erase(std::remove_if(staleTopics_.begin(), staleTopics_.end(),
                                      [&](const std::string& t) { return in(next, t); }),
                       staleTopics_.end());
    for (const std::string& t : next) {
        if (!live || in(commandTopics_, t))
            continue;
        if (mosquitto_subscribe(mosq_.get(), nullptr, t.c_str(), 0) == MOSQ_ERR_SUCCESS)
            FLEET_LOG(LOG_LV_NOTICE, "commands taken on %s", t.c_str());
        else
            FLEET_LOG(LOG_LV_ERR, "commands not subscribed: %s", t.c_str());
    }
    commandTopics_ = std::move(next);
}

void Reporter::Command(const mosquitto_message& msg)
{
    if (!msg.topic)
        return;
    std::string topic = msg.topic;
    if (std::find(commandTopics_.begin(), commandTopics_.end(), topic) == commandTopics_.end()) {
        // A topic the session held from before (another zone, commands since switched off).
        FLEET_LOG(LOG_LV_NOTICE, "message on %s not taken: no command topic of this unit",
                  FleetShownCommand(topic).c_str());
        return;
    }
    std::string_view text(
        static_cast<const char*>(msg.payload),
        msg.payload && msg.payloadlen > 0 ? static_cast<std::size_t>(msg.payloadlen) : 0);
    // A retained command would be carried out again on every reconnect.
    FleetCommand c = msg.retain ? FleetCommand{} : FleetParseCommand(text);
    int rc = 0;
    switch (c.kind) {
    case FleetCommandKind::StartPattern:
        rc = SendStartRealTimeEvent(static_cast<std::uint32_t>(c.pattern), 0);
        break;
    case FleetCommandKind::EndPattern:
        rc = SendStopRealTimeEvent(static_cast<std::uint32_t>(c.pattern), 0);
        break;
    case FleetCommandKind::BlinkLed:
        rc = SendControlLedBlink();
        break;
    case FleetCommandKind::Refused:
        break;
    }
    const char* result = c.kind == FleetCommandKind::Refused ? "refused"
                         : rc == 0                           ? "sent"
                                                             : "failed";
    std::string shown = FleetShownCommand(text);
    if (c.kind == FleetCommandKind::Refused)
        FLEET_LOG(LOG_LV_WARNING, "command refused%s: \"%s\" on %s",
                  msg.retain ? " (retained)" : "", shown.c_str(), topic.c_str());
    else
        FLEET_LOG(LOG_LV_NOTICE, "command \"%s\" on %s: %s (%d)", shown.c_str(), topic.c_str(),
                  result, rc);
    std::string json = FleetCommandResultJson(who_, seq_ + 1, WallUs(), text, result, rc, topic);
    if (Publish(eventTopic_, json, false, nullptr) == MOSQ_ERR_SUCCESS) {
        ++seq_;
        ++inflight_;
    }
}

int Reporter::Publish(const std::string& topic, const std::string& payload, bool retain, int* mid)
{
    return mosquitto_publish(mosq_.get(), mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain);
}

void Reporter::PublishStatus()
{
    std::string json = FleetStatusJson(who_, state_, WallUs(), (MonoMs() - startMs_) / 1000);
    if (Publish(statusTopic_, json, true, nullptr) == MOSQ_ERR_SUCCESS) {
        statusDirty_ = false;
        lastStatusMs_ = MonoMs();
    }
}

void Reporter::Pump()
{
    if (link_ != Link::Connected)
        return;
    std::int64_t now = MonoMs();
    if (statusDirty_ || now - lastStatusMs_ >= cfg_.Interval * 1000L)
        PublishStatus();
    while (link_ == Link::Connected && inflight_ < kInflightWindow) {
        std::uint64_t dropped = outbox_.TakeDropped();
        std::string json;
        if (dropped > 0) {
            json = FleetDroppedJson(who_, seq_ + 1, dropped, WallUs());
        } else if (!outbox_.Empty()) {
            FleetOut rec = outbox_.Pop();
            const FleetChannel* ch = nullptr;
            if (rec.source == CMN_JOURNAL_SOURCE_MULTICAST && rec.id >= 1 &&
                rec.id <= MULTICAST_CHANNELS)
                ch = &channels_[static_cast<std::size_t>(rec.id - 1)];
            json = rec.what == FleetOut::What::Receipt
                       ? FleetReceiptJson(who_, seq_ + 1, rec, ch, rec.stream)
                       : FleetEventJson(who_, seq_ + 1, rec, ch, rec.heard ? &rec.stream : nullptr);
            if (Publish(eventTopic_, json, false, nullptr) != MOSQ_ERR_SUCCESS) {
                outbox_.PutBack(rec);
                return;
            }
            ++seq_;
            ++inflight_;
            continue;
        } else {
            return;
        }
        if (Publish(eventTopic_, json, false, nullptr) != MOSQ_ERR_SUCCESS) {
            // Said with the next attempt, with what was dropped meanwhile.
            outbox_.ReturnDropped(dropped);
            return;
        }
        ++seq_;
        ++inflight_;
    }
}

void Reporter::PollState()
{
    std::int64_t now = MonoMs();
    if (now < nextStateMs_)
        return;
    nextStateMs_ = now + kStatePollMs;
    FleetState next = state_;
    // Read without io_event's semaphore: a reporter killed while holding it would leave
    // io_event unable to write the file. Two equal reads are a line it finished writing.
    std::string a = SmallFile(LIB_NOTIFY_BUS_SYSTEM_INFO_FILE), b;
    if (!a.empty() && (b = SmallFile(LIB_NOTIFY_BUS_SYSTEM_INFO_FILE)) == a)
        (void)FleetParseSystemInfo(a, &next);
    event_board_state_s board{};
    next.boardRead = ReadRecord(EVENT_BOARD_STATE_FILE, &board) &&
                     board.magic == EVENT_BOARD_STATE_MAGIC &&
                     board.version == EVENT_BOARD_STATE_VERSION;
    if (next.boardRead) {
        next.led = board.led;
        next.output = board.output != 0;
        next.outputPulse = board.output_pulse != 0;
    }
    struct stat st {
    };
    next.failure = stat(EQPMNG_FAILURE_FILE, &st) == 0;
    if (!(next == state_)) {
        state_ = next;
        statusDirty_ = true;
    }
}

void Reporter::PollJournal()
{
    std::vector<cmn_journal_rec_s> recs;
    journal_.Poll(&recs, kJournalBatch);
    for (const cmn_journal_rec_s& r : recs) {
        Track(r);
        bool multicast =
            r.source == CMN_JOURNAL_SOURCE_MULTICAST && r.id >= 1 && r.id <= MULTICAST_CHANNELS;
        if (!multicast) {
            if (on_)
                outbox_.Push(r);
            continue;
        }
        std::size_t c = static_cast<std::size_t>(r.id - 1);
        FleetOut out(r);
        if (r.kind == CMN_JOURNAL_PAGE_START) {
            pages_[c] = OpenPage{true, false, r};
        } else if (r.kind == CMN_JOURNAL_PAGE_END || r.kind == CMN_JOURNAL_PAGE_PREEMPTED) {
            // A page too short for the last look still gets its receipt, ahead of its end.
            if (pages_[c].open && !pages_[c].heard)
                Receipt(r.id);
            out.heard = pages_[c].open && pages_[c].heard && ReadStream(r.id, &out.stream) &&
                        out.stream.stream == receipted_[c];
            pages_[c].open = false;
        }
        if (on_)
            outbox_.Push(out);
    }
}

void Reporter::PollReceipts()
{
    for (int ch = 1; ch <= MULTICAST_CHANNELS; ++ch) {
        const OpenPage& p = pages_[static_cast<std::size_t>(ch - 1)];
        if (p.open && !p.heard)
            Receipt(ch);
    }
}

void Reporter::Receipt(int channel)
{
    std::size_t c = static_cast<std::size_t>(channel - 1);
    OpenPage& p = pages_[c];
    FleetOut out(p.start);
    if (!ReadStream(channel, &out.stream) || out.stream.first_sample_us == 0)
        return;
    if (out.stream.stream == receipted_[c]) {
        // A page resumed within the stream it was receipted for: heard, said once.
        if (out.stream.last_packet_us >= p.start.time_us)
            p.heard = true;
        return;
    }
    // A stream that was over well before the page began is an earlier page's; the arbiter
    // writes the start after the player opened the channel, so the two may be close.
    if (out.stream.last_packet_us + 1000000 < p.start.time_us)
        return;
    receipted_[c] = out.stream.stream;
    p.heard = true;
    out.what = FleetOut::What::Receipt;
    out.heard = true;
    if (on_)
        outbox_.Push(out);
}

void Reporter::Tick()
{
    PollSettings(false);
    PollState();
    PollJournal();
    PollReceipts();
    if (!mosq_) {
        usleep(kTickMs * 1000);
        return;
    }
    if (link_ == Link::Waiting && MonoMs() >= nextAttemptMs_)
        Attempt();
    Pump();
    if (link_ == Link::Connecting || link_ == Link::Connected) {
        int rc = mosquitto_loop(mosq_.get(), kTickMs, 1);
        if (rc != MOSQ_ERR_SUCCESS && link_ != Link::Waiting) {
            // The loop saw the socket fail before a callback could say so.
            bool was = link_ == Link::Connected;
            if (was)
                FLEET_LOG(LOG_LV_WARNING, "broker %s:%u lost: events are kept until it is back",
                          cfg_.Host, cfg_.Port);
            if (was)
                failures_ = 0;
            Failed(rc == MOSQ_ERR_TLS ? "TLS refused" : mosquitto_strerror(rc), rc);
        }
        Pump();
    } else {
        usleep(kTickMs * 1000);
    }
}

void Reporter::Close(const char* why)
{
    if (!mosq_)
        return;
    if (link_ == Link::Connected) {
        std::string json = FleetOfflineJson(who_, why);
        int mid = 0;
        if (Publish(statusTopic_, json, true, &mid) == MOSQ_ERR_SUCCESS) {
            // A short while for the broker to take it; the last will covers a failure.
            for (int i = 0; i < 10 && link_ == Link::Connected; ++i)
                if (mosquitto_loop(mosq_.get(), 50, 1) != MOSQ_ERR_SUCCESS)
                    break;
        }
        link_ = Link::Off;
        (void)mosquitto_disconnect(mosq_.get());
        (void)mosquitto_loop(mosq_.get(), 50, 1);
    }
    link_ = Link::Off;
    mosq_.reset();
}

} // namespace

int FleetRun(int argc, char** argv) noexcept
{
    try {
        memset(cMyName, 0, sizeof cMyName);
        CmnProgramName(argc, argv, "fleet_reporter", cMyName);
        settings::PyInterpreter interpreter;
        if (InitLabels() != 1) {
            ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_ERR, "InitLabels failed");
            return -1;
        }
        log_out_s switches{};
        cmn::LogBinding logBinding(pLogOut, CmnLoadLogSwitches(FLEET_LOG_CONF, &switches, cMyName));

        FleetIdentity who;
        auto arg = [&](int pos) { return pos < argc && argv[pos] ? std::string(argv[pos]) : ""; };
        who.model = arg(EQPMNG_MODEL_POS);
        who.name = arg(EQPMNG_TERMINAL_NAME_POS);
        who.id = arg(EQPMNG_TERMINAL_ID_POS);
        who.ip = arg(EQPMNG_IPADDRESS_POS);
        who.mac = arg(EQPMNG_MACADDRESS_POS);
        who.version = FirstLine(FLEET_VERSION_FILE);
        if (who.id.empty() || who.id.find_first_not_of("0123456789") != std::string::npos) {
            // The unit ID is a topic level: anything but digits could address other units.
            FLEET_LOG(LOG_LV_ERR, "unit ID \"%s\" is no number: not reporting", who.id.c_str());
            who.id.clear();
        }

        struct sigaction sa {
        };
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(SIGTERM, &sa, nullptr);
        (void)sigaction(SIGINT, &sa, nullptr);
        signal(SIGPIPE, SIG_IGN);

        mosquitto_lib_init();
        struct LibEnd {
            ~LibEnd() { mosquitto_lib_cleanup(); }
        } libEnd;
        Reporter reporter(who);
        // From here on nothing the journal gets is missed, the wake-up's own records included.
        if (!who.id.empty())
            reporter.Start();

        int rc = EqpmngInitNotification();
        if (rc != 0) {
            FLEET_LOG(LOG_LV_ERR, "Initialization error termination(%d)", rc);
            return -1;
        }
        FLEET_LOG(LOG_LV_WARNING, "Initializing process completion");
        rc = EqpmngDataNotification();
        if (rc != 0) {
            FLEET_LOG(LOG_LV_ERR, "Data Synchronization error termination(%d)", rc);
            return -1;
        }
        FLEET_LOG(LOG_LV_WARNING, "Data Synchronization process completion");
        if (who.id.empty()) {
            while (!g_stop)
                pause();
            return 0;
        }
        while (!g_stop)
            reporter.Tick();
        FLEET_LOG(LOG_LV_NOTICE, "ending");
        return 0;
    } catch (...) {
        return -1;
    }
}
