"""HTML of the console's pages. Every text that comes from outside goes through esc()."""

import html

from console import screens

NAV = [("/status", "Status"), ("/operation", "Operation")] + [
    ("/settings/" + s, screens.TITLES[s]) for s in screens.ORDER]


def esc(v):
    return html.escape("" if v is None else str(v), quote=True)


def page(title, body, session=None, active=""):
    nav = ""
    if session and session.get("role"):
        links = "".join(
            '<a href="%s"%s>%s</a>' % (href, ' class="on"' if href == active else "", esc(text))
            for href, text in NAV
            if session["role"] == "admin" or not href.startswith("/settings/"))
        nav = ('<nav>%s<form method="post" action="/logout" class="logout">%s'
               '<button type="submit">Log out (%s)</button></form></nav>'
               % (links, csrf_field(session), esc(session["role"])))
    return ('<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
            '<meta name="viewport" content="width=device-width, initial-scale=1">'
            '<title>%s - PA unit</title><link rel="stylesheet" href="/static/console.css">'
            '<script src="/static/console.js" defer></script></head>'
            '<body><header><h1>PA unit</h1>%s</header><main><h2>%s</h2>%s</main></body></html>'
            % (esc(title), nav, esc(title), body))


def csrf_field(session):
    return '<input type="hidden" name="csrf" value="%s">' % esc(session["csrf"])


def notices(items):
    """[(ok, text)] as a list, in the order the actions ran."""
    if not items:
        return ""
    rows = "".join('<li class="%s"><pre>%s</pre></li>' % ("ok" if ok else "fail", esc(text))
                   for ok, text in items)
    return '<ol class="notices" id="notices">%s</ol>' % rows


def login(session, message="", setup=False, wait=0):
    msg = '<p class="error" id="login-error">%s</p>' % esc(message) if message else ""
    if setup:
        return page("Set the administrator password", msg + (
            '<p>No password is set yet. Give the unit\'s set-up code (printed in its log '
            'at start) and choose the administrator\'s password (8 to 128 characters).</p>'
            '<form method="post" action="/setup">%s'
            '<label>Set-up code <input name="code" id="code" autocomplete="off"></label>'
            '<label>Password <input type="password" name="password" id="password" '
            'autocomplete="new-password"></label>'
            '<label>Again <input type="password" name="again" id="again" '
            'autocomplete="new-password"></label>'
            '<button type="submit" id="setup">Set password</button></form>') % csrf_field(session))
    return page("Log in", msg + (
        '<form method="post" action="/login">%s'
        '<label>Name <input name="name" id="name" autocomplete="username"></label>'
        '<label>Password <input type="password" name="password" id="password" '
        'autocomplete="current-password"></label>'
        '<button type="submit" id="login">Log in</button></form>') % csrf_field(session))


def status(session, info_rows):
    rows = "".join('<tr><th>%s</th><td id="%s">%s</td></tr>' % (esc(cap), esc(key), esc(val))
                   for key, cap, val in info_rows)
    return page("Status", (
        '<p class="hint">Refreshed every second.</p>'
        '<table class="status" id="status-table" data-poll="/api/status">%s</table>'
        '<h3>Board</h3><table class="board" id="board"></table>') % rows,
        session, "/status")


def settings(session, screen, item, rows, items, note):
    title = screens.TITLES[screen]
    picker = ""
    if item is not None:
        count = screens.NUMBERED[screen][1]
        opts = "".join('<option value="%d"%s>%s %d</option>'
                       % (k, " selected" if k == item else "",
                          esc(screens.NUMBERED[screen][2]), k) for k in range(1, count + 1))
        picker = ('<form method="get" class="picker"><select name="item" id="item">%s</select>'
                  '<button type="submit">Show</button></form>' % opts)
    body = []
    for r in rows:
        ng = ('<span class="ng" id="ng-%s">NG</span>' % esc(r["label"])) if r["ng"] else ""
        if r["secret"]:
            inp = ('<input type="password" name="%s" id="f-%s" value="" '
                   'placeholder="(unchanged)" autocomplete="new-password">'
                   % (esc(r["label"]), esc(r["label"])))
        else:
            extra = ' inputmode="numeric"' if r["numeric"] else ""
            inp = ('<input name="%s" id="f-%s" value="%s"%s>'
                   % (esc(r["label"]), esc(r["label"]), esc(r["value"]), extra))
        body.append('<tr><th><label for="f-%s">%s</label><small>%s</small></th><td>%s %s</td></tr>'
                    % (esc(r["label"]), esc(r["caption"]), esc(r["label"]), inp, ng))
    action = "/settings/%s%s" % (screen, "?item=%d" % item if item is not None else "")
    form = ('<form method="post" action="%s" id="settings">%s<table class="fields">%s</table>'
            '%s<button type="submit" id="save">Save</button></form>'
            % (esc(action), csrf_field(session), "".join(body), extra_fields(screen)))
    return page(title, picker + (note or "") + notices(items) + form, session,
                "/settings/" + screen)


def extra_fields(screen):
    if screen != "User":
        return ""
    out = ['<h3>Passwords</h3><p class="hint">Leave empty to keep a password. A change needs '
           'your current password and ends the account\'s other sessions.</p>'
           '<table class="fields">'
           '<tr><th><label for="pw-current">Your current password</label></th>'
           '<td><input type="password" name="pw_current" id="pw-current" '
           'autocomplete="current-password"></td></tr>']
    for role in ("admin", "user"):
        out.append('<tr><th><label for="pw-%s">New %s password</label></th>'
                   '<td><input type="password" name="pw_%s" id="pw-%s" '
                   'autocomplete="new-password"></td></tr>'
                   '<tr><th><label for="pw2-%s">Again</label></th>'
                   '<td><input type="password" name="pw2_%s" id="pw2-%s" '
                   'autocomplete="new-password"></td></tr>' % ((role,) * 7))
    out.append("</table>")
    out.append('<p><a href="/certificate" id="certificate-link">The console\'s HTTPS '
               'certificate</a></p>')
    return "".join(out)


def certificate(session, items, fingerprint):
    return page("HTTPS certificate", notices(items) + (
        '<p>The console serves HTTPS with this certificate (SHA-256 <code id="fingerprint">'
        '%s</code>); the unit made it for itself at its first start. Put your own in its '
        'place: the certificate and its private key, both PEM, the key unencrypted.</p>'
        '<form method="post" action="/certificate" id="certificate">%s'
        '<label>Certificate (PEM) <textarea name="cert" id="cert" rows="8" cols="66">'
        '</textarea></label>'
        '<label>Private key (PEM) <textarea name="key" id="key" rows="8" cols="66">'
        '</textarea></label>'
        '<button type="submit" id="replace">Replace</button></form>')
        % (esc(fingerprint), csrf_field(session)), session)


def operation(session, items, log_lines, needle):
    c = csrf_field(session)

    def form(action, inner, label, bid):
        return ('<form method="post" action="/operation" class="op">%s'
                '<input type="hidden" name="action" value="%s">%s'
                '<button type="submit" id="%s">%s</button></form>' % (c, action, inner, bid, label))

    pattern = ('<label>Pattern <input name="pattern" id="op-pattern" inputmode="numeric" '
               'value="1" size="4"></label><label>Gain (dB) <input name="gain" id="op-gain" '
               'inputmode="numeric" value="0" size="4"></label>')
    parts = [
        '<section><h3>Real-time events</h3>',
        form("start_pattern", pattern, "Start pattern", "start-pattern"),
        form("stop_pattern", pattern.replace('id="op-pattern"', 'id="op-pattern-stop"')
             .replace('id="op-gain"', 'id="op-gain-stop"'), "End pattern", "stop-pattern"),
        '</section><section><h3>Broadcast and board</h3>',
        form("end_broadcast", '<input type="hidden" name="type" value="1">',
             "End every broadcast", "end-all"),
        form("end_broadcast", '<input type="hidden" name="type" value="2">',
             "End SIP broadcast", "end-sip"),
        form("led_blink", "", "Blink the LED", "led-blink"),
        '</section><section><h3>SIP</h3>',
        form("call", '<label>Number or address <input name="target" id="op-target" '
             'size="24"></label>', "Call", "call"),
        form("answer", "", "Answer", "answer"),
        form("reject", "", "Reject", "reject"),
        form("hangup", "", "Hang up", "hangup"),
        '</section>',
    ]
    if log_lines is None:
        log_html = '<p class="hint">No event log on this unit.</p>'
    else:
        log_html = '<pre class="log" id="event-log">%s</pre>' % esc("\n".join(log_lines))
    parts.append('<section><h3>Event log</h3><form method="get" action="/operation">'
                 '<label>Filter <input name="q" id="log-filter" value="%s"></label>'
                 '<button type="submit" id="filter">Show</button></form>%s</section>'
                 % (esc(needle), log_html))
    return page("Operation", notices(items) + "".join(parts), session, "/operation")
