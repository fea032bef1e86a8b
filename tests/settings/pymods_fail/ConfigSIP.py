"""Test-only SIP screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_SIP(labels, nglist):
    return _failctl.answer("SIP", nglist)


def WriteJson_SIP(values, labels, nglist):
    return _failctl.answer("SIP", nglist)
