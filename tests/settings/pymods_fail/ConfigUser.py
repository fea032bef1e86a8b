"""Test-only User screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_User(labels, nglist):
    return _failctl.answer("User", nglist)


def WriteJson_User(values, labels, nglist):
    return _failctl.answer("User", nglist)
