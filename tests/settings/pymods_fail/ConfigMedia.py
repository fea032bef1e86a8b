"""Test-only Media screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_Media(labels, nglist):
    return _failctl.answer("Media", nglist)


def WriteJson_Media(values, labels, nglist):
    return _failctl.answer("Media", nglist)
