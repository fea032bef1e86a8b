#!/usr/bin/python3
"""onvif_client.py URL OPERATION [USER PASSWORD]

Posts one ONVIF call (SOAP 1.2) to URL, with a WS-Security password digest when an account
is given, and prints the HTTP status and the answer.
"""
import base64
import datetime
import hashlib
import os
import sys
import urllib.error
import urllib.request

NS = {
    "GetStreamUri": "http://www.onvif.org/ver10/media/wsdl",
    "GetProfiles": "http://www.onvif.org/ver10/media/wsdl",
}
BODIES = {
    "GetStreamUri": '<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream>'
                    '<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport>'
                    '</trt:StreamSetup><trt:ProfileToken>audio</trt:ProfileToken>'
                    '</trt:GetStreamUri>',
}


def security(user, password):
    nonce = os.urandom(16)
    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode())
                              .digest()).decode()
    return ('<s:Header><wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/'
            'oasis-200401-wss-wssecurity-secext-1.0.xsd" xmlns:wsu="http://docs.oasis-open.org/'
            'wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"><wsse:UsernameToken>'
            '<wsse:Username>%s</wsse:Username><wsse:Password Type="http://docs.oasis-open.org/'
            'wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">%s'
            '</wsse:Password><wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security></s:Header>'
            % (user, digest, base64.b64encode(nonce).decode(), created))


def main():
    url, op = sys.argv[1:3]
    header = security(*sys.argv[3:5]) if len(sys.argv) >= 5 else ""
    ns = NS.get(op, "http://www.onvif.org/ver10/device/wsdl")
    body = BODIES.get(op, "<x:%s/>" % op)
    doc = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/'
           '05/soap-envelope" xmlns:x="%s" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
           'xmlns:tt="http://www.onvif.org/ver10/schema">%s<s:Body>%s</s:Body></s:Envelope>'
           % (ns, header, body))
    req = urllib.request.Request(url, data=doc.encode(),
                                 headers={"Content-Type": "application/soap+xml"})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            print(r.status)
            print(r.read().decode())
    except urllib.error.HTTPError as e:
        print(e.code)
        print(e.read().decode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
