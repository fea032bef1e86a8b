"""Test-only Audio screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_Audio(labels, nglist):
    return _failctl.answer("Audio", nglist)


def WriteJson_Audio(values, labels, nglist):
    return _failctl.answer("Audio", nglist)
