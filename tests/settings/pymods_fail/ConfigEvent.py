"""Test-only Event screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_Event(labels, nglist):
    return _failctl.answer("Event", nglist)


def WriteJson_Event(values, labels, nglist):
    return _failctl.answer("Event", nglist)
