"""Test-only Pattern screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_Pattern(labels, nglist):
    return _failctl.answer("Pattern", nglist)


def WriteJson_Pattern(values, labels, nglist):
    return _failctl.answer("Pattern", nglist)
