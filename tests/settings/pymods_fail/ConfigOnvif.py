"""Test-only Onvif screen: answers what the test put into _failctl."""

import _failctl


def ReadJson_Onvif(labels, nglist):
    return _failctl.answer("Onvif", nglist)


def WriteJson_Onvif(values, labels, nglist):
    return _failctl.answer("Onvif", nglist)
