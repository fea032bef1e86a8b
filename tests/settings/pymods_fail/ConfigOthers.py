"""Test-only Others screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_Others(labels, nglist):
    return _failctl.answer("Others", nglist)


def WriteJson_Others(values, labels, nglist):
    return _failctl.answer("Others", nglist)
