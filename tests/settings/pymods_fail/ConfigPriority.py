"""Test-only Priority screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_Priority(labels, nglist):
    return _failctl.answer("Priority", nglist)


def WriteJson_Priority(values, labels, nglist):
    return _failctl.answer("Priority", nglist)
