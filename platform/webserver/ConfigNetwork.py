"""Network screen: unit name, ID and IPv4 settings."""

from _settings_store import WORD, flat_screen, ipv4, text

SCREEN = flat_screen("Network", [
    ("NAME", text(32, min_len=1), "PA-Unit"),
    ("ID", WORD, 1),
    ("IPADDR", ipv4("unicast"), "192.168.1.100"),
    ("SUBNET", ipv4("mask"), "255.255.255.0"),
    ("DEFGATE", ipv4("unicast", empty=True), "192.168.1.1"),
])


def ReadJson_Network(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Network(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
