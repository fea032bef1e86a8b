// Whom the agent answers: the source address read from an INVITE's top Via, and the verdict
// for a source under the SIP screen's switch, servers and direct callers.
#include "sip_control/sip_policy.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace
{

TEST(SipPolicy, SourceOfTheTopVia)
{
    struct {
        const char* via;
        bool ok;
        std::array<std::uint8_t, 4> want;
    } cases[] = {
        {"SIP/2.0/UDP 192.168.10.1:5070;branch=z9hG4bK-1", true, {192, 168, 10, 1}},
        {"SIP/2.0/UDP 192.168.10.1;branch=z9hG4bK-1", true, {192, 168, 10, 1}},
        // The stack's received parameter names where the packet really came from.
        {"SIP/2.0/UDP 10.1.2.3:5070;branch=z9hG4bK-1;received=192.168.10.1",
         true,
         {192, 168, 10, 1}},
        {"SIP/2.0/UDP 10.1.2.3:5070;received=192.168.10.1;rport=5070", true, {192, 168, 10, 1}},
        {"SIP/2.0/UDP host.example:5070;received=192.168.10.1", true, {192, 168, 10, 1}},
        {"SIP/2.0/UDP host.example:5070;branch=z9hG4bK-1", false, {}},
        // A second via-value in the same header is the sender's own text, not the stack's.
        {"SIP/2.0/UDP 192.168.10.1:5070;branch=a, SIP/2.0/UDP 10.1.2.3;received=10.1.2.3",
         true,
         {192, 168, 10, 1}},
        {"SIP/2.0/UDP 10.1.2.3:5070;received=host.example", false, {}},
        {"SIP/2.0/UDP 10.1.2.3:5070;received=", false, {}},
        {"SIP/2.0/UDP", false, {}},
        {"", false, {}},
        {"SIP/2.0/UDP 1111111111111111111111111111:5060", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<char> text(c.via, c.via + std::strlen(c.via) + 1);
        std::uint8_t out[4] = {};
        EXPECT_EQ(SipViaOrigin(text.data(), out), c.ok) << c.via;
        if (c.ok) {
            EXPECT_EQ(std::memcmp(out, c.want.data(), 4), 0) << c.via;
        }
    }
    std::uint8_t out[4];
    EXPECT_FALSE(SipViaOrigin(nullptr, out));
}

TEST(SipPolicy, VerdictsForASource)
{
    auto list = [](const char* text) {
        CmnNetList l{};
        EXPECT_TRUE(CmnParseNetList(text, &l)) << text;
        return l;
    };
    const std::uint8_t peer[4] = {192, 168, 10, 1};
    struct {
        const char* what;
        bool listen;
        const char* servers;
        const char* callers; // null: the stored list was refused
        bool answered;
    } cases[] = {
        {"switched off, even the server", false, "192.168.10.1", "0.0.0.0/0", false},
        {"the server", true, "192.168.10.1", "", true},
        {"factory: nobody listed", true, "192.168.10.99", "", false},
        {"listed network", true, "192.168.10.99", "192.168.10.0/24", true},
        {"someone else listed", true, "192.168.10.99", "192.168.10.7", false},
        {"anyone on purpose", true, "", "0.0.0.0/0", true},
        {"a refused list", true, "192.168.10.99", nullptr, false},
    };
    for (const auto& c : cases) {
        CmnNetList callers = c.callers ? list(c.callers) : CmnNetList{};
        SipSetCallPolicy(c.listen, list(c.servers), c.callers ? &callers : nullptr);
        EXPECT_EQ(SipRefusal(SipGetPolicy(), peer) == nullptr, c.answered) << c.what;
    }
}

} // namespace
