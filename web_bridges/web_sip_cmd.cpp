// web_sip_cmd COMMAND [ARG...]: the web server's commands for the SIP agent and the SIP
// requests of the arbiter.
#include "web_bridges/bridges.h"

#include "clients/pri_if/pri_if.h"
#include "clients/sip_if/sip_if.h"
#include "web_bridges/bridge_common.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace bridge
{
namespace
{

// Compares the whole word, so "OK1" is not taken for "OK".
bool Is(const char* a, const char* b)
{
    return strcmp(a, b) == 0;
}

// One command: its word, the arguments it needs after the word, the name its start line
// gives (none: no start line), whether a shortage is logged under that name, and the handler
// with its one number (a request type or a reception code).
struct Command {
    const char* word;
    int args;
    const char* label;
    bool namedShortage;
    int (*run)(BridgeLog& log, int argc, char** argv, int code);
    int code;
};

// START, STOP, BUSY, AUTO: a SIP control request of the arbiter.
int SipControl(BridgeLog& log, int argc, char** argv, int type)
{
    unsigned char addr[4] = {};
    if (!ConvertAddrress(argv[2], addr)) {
        log.Write("ADDRESS ERR :%s \n", argv[2]);
        return kResultRefused;
    }
    int payload = ToInt(argv[3]);
    int autoAccept = ToInt(Arg(argc, argv, 4));
    log.Write("PARAM SIP_FLAG:%s \n", argv[1]);
    log.Write("      ADDRESS :[%d][%d][%d][%d] \n", addr[0], addr[1], addr[2], addr[3]);
    log.Write("\n");
    int ret = SipCtlStart(type, addr, payload, autoAccept);
    log.Write("Call SipCtlStart ret:%d \n", ret);
    return ret;
}

// The password given as "-": one line of standard input, so that it is never on a command
// line where any local process can read it. False when there is no line or it does not fit.
bool ReadSecretLine(char* out, std::size_t size)
{
    std::size_t n = 0;
    for (int c; (c = std::getchar()) != EOF && c != '\n';) {
        if (n + 1 >= size)
            return false;
        out[n++] = static_cast<char>(c);
    }
    if (n > 0 && out[n - 1] == '\r')
        --n;
    out[n] = '\0';
    return true;
}

// The client call is an argument of this function, so it has already run when the line is written;
// the log records the outcome and not the intention.
int Logged(BridgeLog& log, const char* func, int ret)
{
    log.Write("Call %s ret:%d \n", func, ret);
    return ret;
}

int Reception(BridgeLog& log, int, char**, int code)
{
    return Logged(log, "SipPriCtlReception", SipPriCtlReception(code));
}

int Invite(BridgeLog& log, int argc, char** argv, int code)
{
    const char* target = Arg(argc, argv, 2);
    size_t len = strnlen(target, SIP_INVITE_ADDRESS_MAX + 1);
    return Logged(log, "SipPriCtlReceptionInvite",
                  SipPriCtlReceptionInvite(code, target, static_cast<int>(len)));
}

// CALL TARGET: the console's call, judged by the arbiter before it reaches the SIP agent.
int Call(BridgeLog& log, int argc, char** argv, int)
{
    return Logged(log, "PriCtlSipCall", PriCtlSipCall(Arg(argc, argv, 2)));
}

// ENABLE 2, DISABLE 1.
int Control(BridgeLog& log, int, char**, int code)
{
    return Logged(log, "SendSIPCONTROLMsgReception", SendSIPCONTROLMsgReception(code));
}

int ServerInfo(BridgeLog& log, int argc, char** argv, int)
{
    const char* password = Arg(argc, argv, 4);
    // Longer than any password field, so that a password too long is refused, not cut.
    char fromInput[128] = {};
    if (Is(password, "-")) {
        if (!ReadSecretLine(fromInput, sizeof fromInput)) {
            explicit_bzero(fromInput, sizeof fromInput);
            log.Write("COMMAND [ SERVERINFO ] PASSWORD FROM INPUT REFUSED\n");
            return kResultRefused;
        }
        password = fromInput;
    }
    log.Write("COMMAND [ SERVERINFO ] SEND\n");
    int ret = SipPriCtlSendServerInfo(argv[2], argv[3], password);
    explicit_bzero(fromInput, sizeof fromInput);
    return Logged(log, "SipPriCtlSendServerInfo", ret);
}

// Items "PCMU=ON" and the like; a codec not named, or not "ON", is off.
sip_msg_Codec_info_s ParseCodecs(BridgeLog& log, int argc, char** argv)
{
    // Starts with every flag at 0, and the loop only ever sets flags. A CONFCHG therefore replaces
    // the whole codec choice: a codec left off the command line is sent as off.
    sip_msg_Codec_info_s codec{};
    struct Item {
        const char* prefix;
        int* flag;
    };
    // Each entry points into the local codec above, so a match sets the field directly. A further
    // codec needs only its own line here.
    const Item items[] = {{"PCMU=", &codec.iCodecPcmuFlag},
                          {"PCMA=", &codec.iCodecPcmaFlag},
                          {"G722=", &codec.iCodecG722Flag},
                          {"L16=", &codec.iCodecL16Flag}};
    // Starts at 2 because argv[1] is the command word.
    for (int i = 2; i < argc; ++i) {
        log.Write("argv=[%s]", argv[i]);
        for (const Item& it : items) {
            size_t n = strlen(it.prefix);
            if (strncmp(argv[i], it.prefix, n) != 0)
                continue;
            // For "G722=ON" the prefix is 5 characters long, which leaves "ON" as the value.
            const char* value = argv[i] + n;
            log.Write(" ->[%s]", value);
            // Only the first two characters count and case matters: "ON" and "ONE" switch the
            // codec on, "on" does not. After "PCMU=ON", a later "PCMU=OFF" changes nothing, since
            // no branch clears a flag.
            if (strncmp(value, "ON", 2) == 0) {
                *it.flag = 1;
                log.Write("   ->[%s]", "ON");
            }
            // No prefix begins another, so an argument can match one entry at most.
            break;
        }
        log.Write("\n");
    }
    return codec;
}

int CodecChange(BridgeLog& log, int argc, char** argv, int)
{
    sip_msg_Codec_info_s codec = ParseCodecs(log, argc, argv);
    log.Write("COMMAND [ CONFCHG ] SEND\n");
    return Logged(log, "SipPriCtlSendCodecInfo", SipPriCtlSendCodecInfo(&codec));
}

// MSGTEST EVENT, or MSGTEST STATE EVENT.
int MessageTest(BridgeLog& log, int argc, char** argv, int)
{
    sip_msg_Test_info_s test{};
    if (argc == 3) {
        test.iTestState = -1;
        test.iTestEvent = ToInt(argv[2]);
    } else {
        test.iTestState = ToInt(argv[2]);
        test.iTestEvent = ToInt(argv[3]);
    }
    log.Write("COMMAND [ MSGTEST ] SEND\n");
    return Logged(log, "SipPriCtlSendMsgTestInfo", SipPriCtlSendMsgTestInfo(&test));
}

int Status(BridgeLog&, int, char**, int)
{
    printf("GET_STATUS_TESTRET\n");
    return 0;
}

constexpr auto kCommands = std::to_array<Command>({
    {"START", 2, "STR_IF_SIP_START", false, SipControl, PRICTL_SIP_CTRL_START},
    {"STOP", 2, "STR_IF_SIP_STOP", false, SipControl, PRICTL_SIP_CTRL_STOP},
    {"BUSY", 2, "STR_IF_SIP_BUSY", false, SipControl, PRICTL_SIP_CTRL_BUSY_SEND},
    {"AUTO", 2, "STR_IF_SIP_AUTO", false, SipControl, PRICTL_SIP_CTRL_AUTO_ACCEPT},
    {"OK", 0, "STR_IF_SIP_OK", false, Reception, SIP_CTRL_COMMAND_OK},
    {"INVITE", 0, "STR_IF_SIP_INVITE", false, Invite, SIP_CTRL_COMMAND_INVITE},
    {"CALL", 1, "STR_IF_SIP_CALL", false, Call, 0},
    {"CANCEL", 0, "STR_IF_SIP_CANCEL", false, Reception, SIP_CTRL_COMMAND_CANCEL},
    {"CONFIG_CHANGE", 0, nullptr, false, Reception, SIP_CTRL_COMMAND_CONFIG_CHANGE},
    {"ENABLE", 0, "STR_IF_SIP_ENABLE", false, Control, 2},
    {"DISABLE", 0, "STR_IF_SIP_DISABLE", false, Control, 1},
    {"SERVERINFO", 2, "SERVERINFO", true, ServerInfo, 0},
    {"CONFCHG", 2, "CONFCHG", true, CodecChange, 0},
    {"MSGTEST", 1, "MSGTEST", true, MessageTest, 0},
    {"GET_STATUS", 0, nullptr, false, Status, 0},
});

constexpr bool WellFormed()
{
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        const Command& c = kCommands[i];
        if (c.word == nullptr || c.run == nullptr || c.args < 0 || (c.namedShortage && !c.label))
            return false;
        for (std::size_t j = i + 1; j < kCommands.size(); ++j)
            if (std::string_view(c.word) == kCommands[j].word)
                return false;
    }
    return true;
}
static_assert(WellFormed(), "every command has a word of its own and a handler");

} // namespace

int WebSipHandle(BridgeLog& log, int argc, char** argv) noexcept
{
    if (argc < 2) {
        log.Write("ARG NUM ERR :%d \n", argc);
        return kResultUsage;
    }
    const char* word = argv[1];
    for (const Command& c : kCommands) {
        if (!Is(word, c.word))
            continue;
        if (c.label)
            log.Write("COMMAND [ %s ] START\n", c.label);
        if (argc < 2 + c.args) {
            if (c.namedShortage)
                log.Write("COMMAND [ %s ] ARGUMENT IS INSUFFICIENT\n", c.label);
            else
                log.Write("COMMAND ARGUMENT IS INSUFFICIENT\n");
            return kResultUsage;
        }
        return c.run(log, argc, argv, c.code);
    }
    log.Write("ARG FLG ERR :%s \n", word);
    return kResultUsage;
}

// The command line, into the log and onto the output; the account password never.
void WebSipEcho(BridgeLog& log, int argc, char** argv) noexcept
{
    const bool serverInfo = argc >= 2 && Is(argv[1], "SERVERINFO");
    for (int i = 0; i < argc; ++i) {
        if (serverInfo && i == 4)
            continue;
        log.Write("argument %d is %s\n", i, argv[i]);
        printf("argument %d is %s\n", i, argv[i]);
    }
}

} // namespace bridge
