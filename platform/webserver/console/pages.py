"""HTML of the console's pages. Every text that comes from outside goes through esc()."""

import html

from console import journal, screens

NAV = [("/status", "Status"), ("/operation", "Operation"), ("/history", "History")] + [
    ("/settings/" + s, screens.TITLES[s]) for s in screens.ORDER] + [
    ("/diagnostics", "Diagnostics"), ("/maintenance", "Maintenance")]
# Pages of the administrator alone.
ADMIN_ONLY = ("/settings/", "/diagnostics", "/maintenance")


def esc(v):
    return html.escape("" if v is None else str(v), quote=True)


def page(title, body, session=None, active=""):
    nav = ""
    if session and session.get("role"):
        links = "".join(
            '<a href="%s"%s>%s</a>' % (href, ' class="on"' if href == active else "", esc(text))
            for href, text in NAV
            if session["role"] == "admin" or not href.startswith(ADMIN_ONLY))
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


RESTART_NOTE = "applies after restart"


def restart_offer(session, items):
    """The Restart action beside notices that say a change applies after a restart."""
    if not session or session.get("role") != "admin":
        return ""
    if not any(RESTART_NOTE in text for _, text in items):
        return ""
    return ('<form method="post" action="/maintenance" class="restart-offer">%s'
            '<input type="hidden" name="action" value="restart">'
            '<button type="submit" id="restart-now">Restart now</button></form>'
            % csrf_field(session))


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
    table = ""
    if screen == "Multicast":
        table, rows = channel_table(rows)
    live = ""
    if screen == "SIP":
        live = ('<h3>Registrations now</h3><table class="status" id="sip-live" '
                'data-poll="/api/status" aria-live="polite">'
                '<tr><th scope="row">Broadcast account</th><td id="live-broadcast"></td></tr>'
                '<tr><th scope="row">Talk account</th><td id="live-calling"></td></tr></table>')
    for r in rows:
        ng = ng_mark(r)
        body.append('<tr><th><label for="f-%s">%s</label><small>%s</small></th><td>%s %s</td></tr>'
                    % (esc(r["label"]), esc(r["caption"]), esc(r["label"]), field_input(r), ng))
    action = "/settings/%s%s" % (screen, "?item=%d" % item if item is not None else "")
    form = ('<form method="post" action="%s" id="settings">%s<table class="fields">%s</table>'
            '%s<button type="submit" id="save">Save</button></form>'
            % (esc(action), csrf_field(session), "".join(body) + "</table>" + table +
               '<table class="fields">', extra_fields(screen)))
    return page(title, picker + (note or "") + notices(items) + restart_offer(session, items) +
                live + form, session,
                "/settings/" + screen)


_IPV4 = r"(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
_IPV4_PATTERNS = {
    "any": r"(%s\.){3}%s" % (_IPV4, _IPV4),
    "unicast": r"(%s\.){3}%s" % (_IPV4, _IPV4),
    "mask": r"(%s\.){3}%s" % (_IPV4, _IPV4),
    "multicast": r"(22[4-9]|23[0-9])(\.%s){3}" % _IPV4,
}


def ng_mark(r):
    return ('<span class="ng" id="ng-%s">NG</span>' % esc(r["label"])) if r["ng"] else ""


def field_input(r, labelled_by=None):
    """The input a field's values call for; the settings functions judge again on save."""
    name = esc(r["label"])
    aria = ' aria-labelledby="%s"' % esc(labelled_by) if labelled_by else ""
    if r["secret"]:
        return ('<input type="password" name="%s" id="f-%s" value="" placeholder="(unchanged)" '
                'autocomplete="new-password"%s>' % (name, name, aria))
    c = r.get("control") or {"kind": "text"}
    kind = c["kind"]
    value = r["value"]
    if kind == "switch" and value in (0, 1):
        # The hidden 0 goes with every save; a ticked box adds the 1 after it.
        return ('<input type="hidden" name="%s" value="0"><input type="checkbox" role="switch" '
                'class="switch" name="%s" id="f-%s" value="1"%s%s>'
                % (name, name, name, " checked" if value == 1 else "", aria))
    if kind == "choice" and any(v == value for v, _ in c["options"]):
        opts = "".join('<option value="%s"%s>%s</option>'
                       % (esc(v), " selected" if v == value else "", esc(t))
                       for v, t in c["options"])
        return '<select name="%s" id="f-%s"%s>%s</select>' % (name, name, aria, opts)
    if kind == "number":
        return ('<input type="number" name="%s" id="f-%s" value="%s" min="%d" max="%d" step="1" '
                'inputmode="numeric"%s>' % (name, name, esc(value), c["min"], c["max"], aria))
    if kind == "ipv4":
        pattern = _IPV4_PATTERNS.get(c.get("class"), _IPV4_PATTERNS["any"])
        what = "a multicast group (224.0.0.0 to 239.255.255.255)" if c.get("class") == \
            "multicast" else "an IPv4 address"
        return ('<input name="%s" id="f-%s" value="%s" pattern="%s" inputmode="decimal" '
                'title="%s%s"%s%s>' % (name, name, esc(value), esc(pattern), esc(what),
                                       ", or empty" if c.get("empty") else "",
                                       "" if c.get("empty") else " required", aria))
    maxlength = ' maxlength="%d"' % c["maxlength"] if c.get("maxlength") else ""
    return '<input name="%s" id="f-%s" value="%s"%s%s>' % (name, name, esc(value), maxlength, aria)


CHANNEL_COLUMNS = [("EN", "Enabled"), ("IP", "Group"), ("PORT", "Port"), ("COD", "Codec"),
                   ("BEEP", "Beep")]


def channel_table(rows):
    """The ten channels one row each; returns (table html, the rows left for the list).
    Per-channel fields beyond the known ones (allowed senders) get columns of their own."""
    by_key = {}
    rest = []
    for r in rows:
        key = r["key"]
        digits = len(key) - len(key.rstrip("0123456789"))
        if digits and key[:-digits] and 1 <= int(key[-digits:]) <= 10:
            by_key.setdefault(key[:-digits], {})[int(key[-digits:])] = r
        else:
            rest.append(r)
    columns = [c for c in CHANNEL_COLUMNS if c[0] in by_key] + [
        (k, next(iter(v.values()))["caption"].split(" ", 2)[-1]) for k, v in by_key.items()
        if k not in dict(CHANNEL_COLUMNS)]
    head = "".join('<th scope="col" id="col-%s">%s</th>' % (esc(k), esc(t)) for k, t in columns)
    body = []
    for n in range(1, 11):
        cells = []
        for k, _ in columns:
            r = by_key.get(k, {}).get(n)
            cells.append("<td>%s%s</td>" % (field_input(r, "ch-%d col-%s" % (n, k)) + ng_mark(r)
                                           if r else "", ""))
        body.append('<tr id="ch-row-%d" data-channel="%d"><th scope="row" id="ch-%d">Channel %d'
                    '<span class="live" id="ch-live-%d"></span></th>%s</tr>'
                    % (n, n, n, n, n, "".join(cells)))
    html_ = ('<h3>Channels</h3><div class="scroll"><table class="channels" id="channels" '
             'data-poll="/api/status"><thead><tr><th scope="col">Channel</th>%s</tr></thead>'
             '<tbody>%s</tbody></table></div>' % (head, "".join(body)))
    return html_, rest


PATTERNS_PER_PAGE = 20


def pattern_table(patterns, needle, at):
    """Every pattern by number, name and kind, a page at a time, with a search."""
    kinds = screens.CHOICES["PATOPTYPE"]
    n = needle.strip().lower()
    found = [p for p in patterns
             if not n or n in p[1].lower() or n == str(p[0]) or n in kinds.get(p[2], "")]
    pages_ = max(1, (len(found) + PATTERNS_PER_PAGE - 1) // PATTERNS_PER_PAGE)
    at = min(at, pages_)
    shown = found[(at - 1) * PATTERNS_PER_PAGE:at * PATTERNS_PER_PAGE]
    rows = "".join('<tr><td>%d</td><td><a href="/settings/Pattern?item=%d" id="pat-link-%d">%s'
                   '</a></td><td>%s</td></tr>'
                   % (k, k, k, esc(name) or "(no name)", esc(kinds.get(t, str(t))))
                   for k, name, t in shown)

    def link(p, text, ident):
        return ('<a href="/settings/Pattern?page=%d&amp;q=%s" id="%s">%s</a>'
                % (p, esc(needle), ident, text))
    nav = " ".join(filter(None, [
        link(at - 1, "Previous", "pat-prev") if at > 1 else "",
        '<span id="pat-page">page %d of %d</span>' % (at, pages_),
        link(at + 1, "Next", "pat-next") if at < pages_ else ""]))
    return ('<section><h3>All patterns</h3><form method="get" action="/settings/Pattern" '
            'role="search"><label>Search <input type="search" name="q" id="pat-search" '
            'value="%s"></label><button type="submit" id="pat-find">Find</button></form>'
            '<table class="history" id="patterns"><thead><tr><th scope="col">No.</th>'
            '<th scope="col">Name</th><th scope="col">Operation</th></tr></thead><tbody>%s'
            '</tbody></table><p class="pager">%s</p></section><h3>Edit one pattern</h3>'
            % (esc(needle), rows or '<tr><td colspan="3">No pattern matches.</td></tr>', nav))


def priority_order(session, order):
    """The sources from the highest priority down, each movable one place up or down."""
    items = []
    for i, (num, slot, _) in enumerate(order):
        cap = screens.priority_caption(slot)
        up = ('<button type="submit" name="move" value="up:%d" id="up-%d" aria-label="Move %s '
              'up">&#8593;</button>' % (slot, slot, esc(cap))) if i > 0 else ""
        down = ('<button type="submit" name="move" value="down:%d" id="down-%d" '
                'aria-label="Move %s down">&#8595;</button>' % (slot, slot, esc(cap))
                if i < len(order) - 1 else "")
        items.append('<li id="prio-%d" data-slot="%d"><span class="prio-num">%d</span> %s %s%s'
                     '</li>' % (slot, slot, num, esc(cap), up, down))
    return ('<section><h3>Order (highest first)</h3><form method="post" '
            'action="/settings/Priority">%s<ol class="priorities" id="priority-order">%s</ol>'
            '</form></section><h3>Priority numbers</h3>'
            % (csrf_field(session), "".join(items)))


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


def operation(session, items, recent_records):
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
    recent = "".join('<li><time>%s</time> %s: %s</li>'
                     % (esc(journal.time_text(r["time_us"])), esc(r["kind_text"]), esc(r["what"]))
                     for r in reversed(recent_records))
    parts.append('<section><h3>Recent events</h3>%s<p><a href="/history">The whole history'
                 '</a></p></section>' % ('<ol class="recent" id="recent">%s</ol>' % recent
                                         if recent else '<p class="hint">Nothing yet.</p>'))
    return page("Operation", notices(items) + "".join(parts), session, "/operation")


HISTORY_GROUPS = [("page", "Pages"), ("call", "Calls"), ("registration", "Registrations"),
                  ("supervisor", "Supervisor"), ("settings", "Settings"), ("login", "Logins"),
                  ("maintenance", "Maintenance")]


def history(session, records, chosen, since, until, query, total):
    """The journal for people: newest first, filter by kind and time, CSV of the same."""
    boxes = "".join(
        '<label class="check"><input type="checkbox" name="kind" value="%s" id="kind-%s"%s> %s'
        '</label>' % (esc(g), esc(g), " checked" if g in chosen else "", esc(t))
        for g, t in HISTORY_GROUPS)
    form = ('<form method="get" action="/history" class="filter" id="history-filter">'
            '<fieldset><legend>Kinds (none: all)</legend>%s</fieldset>'
            '<label>From <input type="datetime-local" step="1" name="since" id="since" '
            'value="%s"></label><label>To <input type="datetime-local" step="1" name="until" '
            'id="until" value="%s"></label><span class="hint">times in UTC</span>'
            '<button type="submit" id="history-show">Show</button> '
            '<a href="/history.csv%s" id="history-csv" download>Download CSV</a></form>'
            % (boxes, esc(since), esc(until), esc("?" + query if query else "")))
    if not records:
        table = '<p class="hint" id="history-empty">Nothing recorded%s.</p>' % (
            " for this filter" if total else " yet")
    else:
        rows = "".join(
            '<tr class="k%d"><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>'
            % (r["kind"], esc(journal.time_text(r["time_us"])), esc(r["kind_text"]),
               esc(r["what"]), esc(r["origin_text"]))
            for r in reversed(records))
        table = ('<p class="hint">%d of %d events, newest first.</p>'
                 '<div class="scroll"><table class="history" id="history"><thead><tr>'
                 '<th scope="col">Time (UTC)</th><th scope="col">Event</th>'
                 '<th scope="col">What</th><th scope="col">Recorded by</th></tr></thead>'
                 '<tbody>%s</tbody></table></div>' % (len(records), total, rows))
    return page("History", form + table, session, "/history")


def diagnostics(session, log_lines, needle):
    if log_lines is None:
        log_html = '<p class="hint">No daemon log on this unit.</p>'
    else:
        log_html = '<pre class="log" id="event-log">%s</pre>' % esc("\n".join(log_lines))
    return page("Diagnostics", (
        '<p class="hint">The daemons\' own log lines, newest last. For what happened, see '
        '<a href="/history">History</a>.</p>'
        '<form method="get" action="/diagnostics"><label>Filter <input name="q" id="log-filter" '
        'value="%s"></label><button type="submit" id="filter">Show</button></form>%s')
        % (esc(needle), log_html), session, "/diagnostics")


def maintenance(session, items, version_rows, unit_time, identity, refusals=()):
    c = csrf_field(session)
    rows = "".join('<tr><th scope="row">%s</th><td>%s</td></tr>' % (esc(k), esc(v))
                   for k, v in version_rows)
    ident = "".join('<tr><th scope="row">%s</th><td>%s</td></tr>' % (esc(k), esc(v))
                    for k, v in identity)
    refused = ""
    if refusals:
        refused = ('<section id="restore-refused"><h3>Refused: nothing was restored</h3><ul>%s'
                   '</ul></section>' % "".join(
                       '<li><strong>%s</strong>: %s</li>' % (esc(s), esc(", ".join(l)))
                       for s, l in refusals))
    return page("Maintenance", notices(items) + restart_offer(session, items) + refused + (
        '<section><h3>Unit</h3><table class="status" id="version">%s'
        '<tr><th scope="row">Date and time</th><td id="unit-time">%s</td></tr>%s</table>'
        '</section>'
        '<section><h3>Restart</h3><p>Ends every program of the unit and starts them again; '
        'the page comes back when the unit is up.</p>'
        '<form method="post" action="/maintenance">%s<input type="hidden" name="action" '
        'value="restart"><button type="submit" id="restart">Restart the unit</button></form>'
        '</section>'
        '<section><h3>Settings backup</h3><p>One file with every settings screen, passwords left '
        'out.</p><p><a href="/maintenance/backup" id="backup" download>Download the backup</a>'
        '</p><form method="post" action="/maintenance/restore" enctype="multipart/form-data">'
        '%s<label>Backup file <input type="file" name="backup" id="restore-file" '
        'accept=".json,application/json"></label><button type="submit" id="restore">Restore'
        '</button></form><p class="hint">Every screen is checked before anything is written: '
        'either all are restored or none.</p></section>'
        '<section><h3>Factory reset</h3><p>Every setting goes back to its factory value and the '
        'unit restarts; the console\'s passwords are kept.</p>'
        '<form method="post" action="/maintenance">%s<input type="hidden" name="action" '
        'value="factory_reset"><button type="submit" id="factory-reset">Factory reset…'
        '</button></form></section>')
        % (rows, esc(unit_time), ident, c, c, c), session, "/maintenance")


def confirm_reset(session):
    c = csrf_field(session)
    return page("Factory reset", (
        '<p id="confirm-text">Every setting of the unit goes back to its factory value and the '
        'unit restarts. The console\'s passwords are kept. This cannot be undone; download a '
        'backup first if you may want the settings back.</p>'
        '<form method="post" action="/maintenance">%s<input type="hidden" name="action" '
        'value="factory_reset"><input type="hidden" name="confirm" value="yes">'
        '<button type="submit" id="confirm-reset" class="danger">Reset to factory settings'
        '</button> <a href="/maintenance" id="cancel-reset">Cancel</a></form>') % c,
        session, "/maintenance")


def restarting(session, items, since_us):
    return page("Restarting", notices(items) + (
        '<p id="restart-state" data-wait-up="/api/unit" data-since="%d" role="status" '
        'aria-live="polite">The unit is restarting…</p>'
        '<p><a href="/status">Status</a></p>') % since_us, session, "/maintenance")
