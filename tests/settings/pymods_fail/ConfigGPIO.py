"""Test-only GPIO screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_GPIO(labels, nglist):
    return _failctl.answer("GPIO", nglist)


def WriteJson_GPIO(values, labels, nglist):
    return _failctl.answer("GPIO", nglist)
