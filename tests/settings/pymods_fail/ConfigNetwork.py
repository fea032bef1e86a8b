"""Test-only Network screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_Network(labels, nglist):
    return _failctl.answer("Network", nglist)


def WriteJson_Network(values, labels, nglist):
    return _failctl.answer("Network", nglist)
