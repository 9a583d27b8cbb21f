/*
 * Checks how the host's own IPv4 address is picked for a peer to use. The choice among interface
 * addresses and the search for the default route's interface are tested on made-up lists and route
 * tables, so their results do not depend on the machine. The last test reads the real interfaces
 * and compares them with the address the program shows, asserting only what the host's own list
 * supports.
 */
#include <gtest/gtest.h>

#include "platform/Net.h"

namespace {

using kv::InterfaceAddress;

// The three flags are positional: up, loopback, default route. Swapping two of them would still
// compile and quietly turn a case into another one.
InterfaceAddress Lo() {
    return {"lo", "127.0.0.1", true, true, false};
}
InterfaceAddress Up(const char* name, const char* address, bool defaultRoute = false) {
    return {name, address, true, false, defaultRoute};
}
InterfaceAddress Down(const char* name, const char* address, bool defaultRoute = false) {
    return {name, address, false, false, defaultRoute};
}

struct ChoiceCase {
    const char* what;
    // The order matters, because among equally good addresses the first one is expected.
    std::vector<InterfaceAddress> list;
    std::optional<std::string> expected;
};

// Together the cases fix an order of preference: an address on the default route's interface, then
// the first other one that is not loopback, then loopback, then nothing. An interface that is down
// is passed over at every stage, even if it holds the default route.
TEST(OutwardAddress, ChoosesTheAddressAPeerCanReach) {
    const ChoiceCase cases[] = {
        {"default route wins over an earlier interface",
         {Lo(), Up("docker0", "172.17.0.1"), Up("eth0", "192.168.1.20", true)},
         "192.168.1.20"},
        {"first address of the default route's interface",
         {Lo(), Up("wlan0", "10.0.0.5", true), Up("wlan0", "10.0.0.6", true)},
         "10.0.0.5"},
        {"no default route: first non-loopback",
         {Lo(), Up("eth0", "192.168.1.20"), Up("eth1", "10.1.1.1")},
         "192.168.1.20"},
        {"default route on an interface that is down is passed over",
         {Lo(), Down("eth0", "192.168.1.20", true), Up("eth1", "10.1.1.1")},
         "10.1.1.1"},
        {"an interface that is down is no choice at all",
         {Lo(), Down("eth0", "192.168.1.20")},
         "127.0.0.1"},
        {"loopback only", {Lo()}, "127.0.0.1"},
        {"loopback is never the default route's pick",
         {{"lo", "127.0.0.1", true, true, true}, Up("eth0", "192.168.1.20")},
         "192.168.1.20"},
        {"nothing at all", {}, std::nullopt},
        {"nothing up", {Down("eth0", "192.168.1.20", true)}, std::nullopt},
    };
    for (const ChoiceCase& c : cases)
        EXPECT_EQ(kv::ChooseOutwardAddress(c.list), c.expected) << c.what;
}

// Put in front of the rows of each case, so the parser has to get past a title line before it
// meets a route.
constexpr const char* ROUTE_TITLES =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct RouteCase {
    const char* what;
    std::string rows;
    std::optional<std::string> expected;
};

// A row counts as a default route when destination and mask are both zero and its flags suit.
// Flags are hexadecimal: 0003 includes the up bit 0001, 0002 lacks it, and 0201 is up but also
// carries the reject bit 0200. Of the metrics 600, 100 and 700, the 100 of wlan0 wins. A bad row
// is skipped without ending the search, so eth3 is still found behind three of them.
TEST(OutwardAddress, FindsTheDefaultRouteInTheRouteTable) {
    const RouteCase cases[] = {
        {"one default route",
         "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"the lowest metric wins, whatever the order",
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "wlan0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "usb0\t00000000\t0100000B\t0003\t0\t0\t700\t00000000\t0\t0\t0\n",
         "wlan0"},
        {"only network routes", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         std::nullopt},
        {"a default route that is not up",
         "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"an unreachable default route",
         "*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"a zero destination with a mask is no default route",
         "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n", std::nullopt},
        {"short and garbled rows are skipped",
         "eth0\t00000000\n"
         "eth1\tzz\t0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth2\t00000000\t0\t0003\t0\t0\t-x\t00000000\t0\t0\t0\n"
         "eth3\t00000000\t010200C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
         "eth3"},
    };
    for (const RouteCase& c : cases)
        EXPECT_EQ(kv::DefaultRouteInterface(ROUTE_TITLES + c.rows), c.expected) << c.what;
    EXPECT_EQ(kv::DefaultRouteInterface(""), std::nullopt);
    // The length is given because the text begins with a zero byte; without it the string would be
    // empty and repeat the check above.
    EXPECT_EQ(kv::DefaultRouteInterface(std::string("\0\xff\n\t\t", 5)), std::nullopt);
}

// On this host: the shown address is one of its own (a socket can be bound to it), and not
// loopback when any other interface is up.
TEST(OutwardAddress, ShowsAnAddressOfThisHost) {
    std::vector<InterfaceAddress> list = kv::ReadInterfaceAddresses();
    bool loopbackSeen = false, otherUp = false;
    for (const InterfaceAddress& a : list) {
        EXPECT_TRUE(kv::IsDottedIpv4(a.strAddress)) << a.strName;
        loopbackSeen |= a.bLoopback && a.strAddress == "127.0.0.1";
        otherUp |= a.bUp && !a.bLoopback;
    }
    // Needs a host whose loopback interface carries 127.0.0.1.
    EXPECT_TRUE(loopbackSeen);

    std::string shown = kv::GetLocalIpText();
    ASSERT_TRUE(kv::IsDottedIpv4(shown)) << shown;
    // Port 0 lets the system pick a free port, so the bind tests the address and cannot clash with
    // a port in use.
    EXPECT_TRUE(kv::OpenUdpOn(shown, 0).IsOpen()) << shown;
    if (otherUp) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // test for the prefix.
        EXPECT_NE(shown.rfind("127.", 0), 0u) << shown;
    }
}

}  // namespace
