"""Test-only Multicast screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_Multicast(labels, nglist):
    return _failctl.answer("Multicast", nglist)


def WriteJson_Multicast(values, labels, nglist):
    return _failctl.answer("Multicast", nglist)
