#!/usr/bin/env python3
"""The traced ROM's HTML page as a person uses it, in headless Chromium.

    page_test.py CHROMIUM MORVANTO ROM [morvanto options...]   (ROM.asm: assembled with $MORVANTO_NASM first)

Writes the page and the JSON of the ROM, opens the page through the DevTools
protocol (--remote-debugging-pipe: no network port, only the standard
library), and checks that every link leads to a line, that clicking a call
brings its target into view, that the map's regions add up to the trace's
byte counts, that the map drawn on the screen has the size and the colours
of those regions, and that a click on the map goes to that byte's line.
Prints the page's size and load time. Ends by itself after a time limit.
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

LIMIT = int(os.environ.get("MORVANTO_PAGE_LIMIT", "90"))  # seconds for the whole check


class Browser:
    def __init__(self, chromium, profile):
        cmd_r, cmd_w = os.pipe()
        out_r, out_w = os.pipe()

        def pipes():
            # The browser reads commands from fd 3 and writes to fd 4 (dup2
            # from other numbers: the copies are inherited).
            a, b = os.dup(cmd_r), os.dup(out_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen(
            [chromium, '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--user-data-dir=' + profile, '--remote-debugging-pipe', '--window-size=1280,900',
             '--force-device-scale-factor=1', '--hide-scrollbars', 'about:blank'],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=pipes, close_fds=False)
        os.close(cmd_r)
        os.close(out_w)
        self.write = os.fdopen(cmd_w, 'wb', buffering=0)
        self.read = os.fdopen(out_r, 'rb', buffering=0)
        self.buffer = b''
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.send('Browser.close', browser=True)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def message(self):
        while b'\0' not in self.buffer:
            if time.monotonic() > DEADLINE:
                raise TimeoutError('the browser did not answer in time')
            chunk = self.read.read(1 << 16)
            if not chunk:
                raise RuntimeError('the browser ended')
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b'\0', 1)
        return json.loads(text)

    def send(self, method, browser=False, **params):
        self.next_id += 1
        request = {'id': self.next_id, 'method': method, 'params': params}
        if self.session and not browser:
            request['sessionId'] = self.session
        self.write.write(json.dumps(request).encode() + b'\0')
        while True:
            reply = self.message()
            if reply.get('id') == self.next_id:
                if 'error' in reply:
                    raise RuntimeError(method + ': ' + json.dumps(reply['error']))
                return reply.get('result', {})
            self.events.append(reply)

    def wait_event(self, method):
        while True:
            for k, event in enumerate(self.events):
                if event.get('method') == method:
                    del self.events[k]
                    return event
            self.events.append(self.message())

    def evaluate(self, expression):
        result = self.send('Runtime.evaluate', expression=expression, returnByValue=True, awaitPromise=True)
        if 'exceptionDetails' in result:
            raise RuntimeError(expression[:60] + ': ' + json.dumps(result['exceptionDetails'])[:400])
        return result['result'].get('value')

    def click(self, x, y):
        for kind in ('mousePressed', 'mouseReleased'):
            self.send('Input.dispatchMouseEvent', type=kind, x=x, y=y, button='left', clickCount=1)


def png_pixels(data):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    pos, idat, width, height, channels = 8, b'', 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b'IHDR':
            width, height, depth, colour = struct.unpack('>IIBB', body[:10])
            assert depth == 8 and colour in (2, 6), 'PNG type'
            channels = 3 if colour == 2 else 4
        elif kind == b'IDAT':
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return width, height, [[tuple(r[x * channels:x * channels + 3]) for x in range(width)] for r in rows]


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAIL: ' + what)


def main():
    global DEADLINE
    DEADLINE = time.monotonic() + LIMIT
    chromium, morvanto, rom = sys.argv[1:4]
    options = sys.argv[4:]
    work = tempfile.mkdtemp(prefix='morvanto-page-')
    browser = None
    try:
        if rom.endswith('.asm'):
            image = os.path.join(work, 'rom.ws')
            subprocess.run([os.environ['MORVANTO_NASM'], '-w-all', '-f', 'bin', '-o', image, rom], check=True)
            rom = image
        page = os.path.join(work, 'page.html')
        data = os.path.join(work, 'rom.json')
        for out, flag in ((page, '--html'), (data, '--json')):
            run = subprocess.run([morvanto, rom, '--trace', flag, '-o', out] + options, capture_output=True,
                                 text=True, timeout=60)
            if run.returncode != 0:
                print(run.stderr)
                sys.exit('morvanto failed')
        with open(data) as f:
            doc = json.load(f)
        print('page: %d bytes, %d instructions' % (os.path.getsize(page), doc['instructionCount']))

        browser = Browser(chromium, os.path.join(work, 'profile'))
        targets = browser.send('Target.getTargets')['targetInfos']
        target = next(t for t in targets if t['type'] == 'page')
        browser.session = browser.send('Target.attachToTarget', browser=True, targetId=target['targetId'],
                                       flatten=True)['sessionId']
        browser.send('Page.enable')
        browser.send('Runtime.enable')
        started = time.monotonic()
        browser.send('Page.navigate', url='file://' + page)
        browser.wait_event('Page.loadEventFired')
        while not browser.evaluate('!!(window.morvanto && window.morvanto.ready)'):
            time.sleep(0.05)
        print('page ready after %.0f ms' % ((time.monotonic() - started) * 1000))
        print('in the page (ms): %s' % browser.evaluate('''JSON.stringify(Object.assign({}, window.morvanto.timing,
            {response: performance.timing.responseEnd - performance.timing.navigationStart}))'''))

        # Every link leads to a line: a label's line, or the line of a byte.
        bad = browser.evaluate(r'''(() => {
            const m = window.morvanto, bad = [];
            let links = 0;
            for (let i = 0; i < m.lines; i++) {
                for (const h of m.text(i).matchAll(/href="#([^"]*)"/g)) {
                    links++;
                    const id = h[1], at = m.indexOf(id);
                    if (at < 0) bad.push(i + ': ' + id);
                    else if (id[0] === 'o' && m.offsets[at] !== parseInt(id.slice(1), 16)) bad.push(i + ': ' + id);
                }
            }
            return {links: links, bad: bad.slice(0, 10)};
        })()''')
        print('links: %d' % bad['links'])
        check(bad['links'] > 0, 'the page has links')
        check(not bad['bad'], 'every link leads to a line: ' + ', '.join(bad['bad']))

        # Every label of the trace in the ROM's range has its line.
        missing = [l['name'] for l in doc['labels']
                   if (not l['inRom'] or doc['first'] <= l['file'] < doc['end'])
                   and browser.evaluate('window.morvanto.indexOf(%s)' % json.dumps('l.' + l['name'])) < 0]
        check(not missing, 'every label has a line: ' + ', '.join(missing[:10]))

        # A click on a call brings its target's line into view.
        call = browser.evaluate(r'''(() => {
            const m = window.morvanto;
            for (let i = 0; i < m.lines; i++) {
                const c = m.text(i).match(/ call <a href="#([^"]*)"/);
                if (c) return {line: i, id: c[1], target: m.indexOf(c[1])};
            }
            return null;
        })()''')
        check(call is not None, 'a call with a link')
        if call:
            box = browser.evaluate('''(() => {
                const m = window.morvanto, box = document.getElementById('listing');
                box.scrollTop = Math.max(0, %d * 16 - 200); m.render(true);
                const a = document.querySelector('[data-line="%d"] a');
                const r = a.getBoundingClientRect();
                return {x: r.left + r.width / 2, y: r.top + r.height / 2};
            })()''' % (call['line'], call['line']))
            browser.click(box['x'], box['y'])
            time.sleep(0.2)
            seen = browser.evaluate('''(() => {
                const box = document.getElementById('listing').getBoundingClientRect();
                const line = document.querySelector('[data-line="%d"]');
                if (!line) return {shown: false, hash: location.hash};
                const r = line.getBoundingClientRect();
                return {shown: r.top >= box.top && r.bottom <= box.bottom, hash: location.hash,
                        marked: line.classList.contains('mark')};
            })()''' % call['target'])
            check(seen.get('shown'), 'clicking the call at line %d shows line %d' % (call['line'], call['target']))
            check(seen.get('marked'), 'the target line is marked')
            check(seen.get('hash') == '#' + call['id'], 'the address names the target: ' + str(seen.get('hash')))

        # The map's regions add up to the trace's counts.
        sums = browser.evaluate('''(() => {
            const s = {}; let total = 0, next = -1, gaps = 0;
            for (const [first, size, kind] of window.morvanto.regions) {
                s[kind] = (s[kind] || 0) + size; total += size;
                if (next >= 0 && first !== next) gaps++;
                next = first + size;
            }
            return {sums: s, total: total, gaps: gaps};
        })()''')
        kinds = list(doc['bytes'].keys())
        for k, name in enumerate(kinds):
            check(sums['sums'].get(str(k), 0) == doc['bytes'][name],
                  'the map shows %d bytes of %s, the JSON %d' % (sums['sums'].get(str(k), 0), name, doc['bytes'][name]))
        check(sums['total'] == doc['end'] - doc['first'] and sums['gaps'] == 0, 'the map covers the range once')
        code = sum(len(i['bytes']) // 2 for i in doc['instructions'])
        check(doc['bytes']['code'] + doc['bytes']['suspect'] == code,
              'code and suspect bytes on the map (%d) are the instructions\' bytes (%d)'
              % (doc['bytes']['code'] + doc['bytes']['suspect'], code))
        legend = browser.evaluate('''Array.from(document.querySelectorAll('#legend .kind')).map(
            e => [+e.dataset.kind, +e.dataset.bytes])''')
        check(all(doc['bytes'][kinds[k]] == n for k, n in legend) and len(legend) == len(kinds),
              'the legend gives each kind\'s bytes')

        # The map on the screen: the size of its first strip and the colour of
        # each pixel (the kind of its first byte).
        strip = browser.evaluate('''(() => {
            const c = document.querySelector('.strip canvas'), r = c.getBoundingClientRect();
            return {x: r.left + c.clientLeft, y: r.top + c.clientTop, w: c.clientWidth, h: c.clientHeight,
                    width: c.width, height: c.height,
                    first: +c.dataset.first,
                    colours: JSON.parse(document.getElementById('colours').textContent)};
        })()''')
        size = min(doc['end'] - doc['first'], 0x10000)
        rows = (size // 4 + 511) // 512 if size % 4 == 0 else ((size + 3) // 4 + 511) // 512
        check(strip['width'] == 512 and strip['height'] == rows and strip['w'] == 512 and strip['h'] == rows,
              'the first strip is 512 x %d pixels: %s' % (rows, strip))
        shot = browser.send('Page.captureScreenshot', format='png')
        width, height, pixels = png_pixels(base64.b64decode(shot['data']))
        rgb = [tuple(int(c[i:i + 2], 16) for i in (1, 3, 5)) for c in strip['colours']]
        regions = doc['map']
        wrong, compared, r = 0, 0, 0
        x0, y0 = round(strip['x']), round(strip['y'])
        for p in range(min((size + 3) // 4, 512 * rows)):
            offset = strip['first'] + 4 * p
            while regions[r][0] + regions[r][1] <= offset:
                r += 1
            want = rgb[kinds.index(regions[r][2])]
            x, y = x0 + p % 512, y0 + p // 512
            if y < height and x < width:
                compared += 1
                if pixels[y][x] != want:
                    wrong += 1
        print('map pixels compared: %d' % compared)
        check(compared > 0 and wrong == 0, '%d of %d map pixels have another colour than their kind' % (wrong, compared))

        # A click on the map goes to the line of that byte.
        region = next((g for g in regions if g[2] != 'fill' and g[1] >= 8 and g[0] >= strip['first']
                       and g[0] + g[1] <= strip['first'] + 0x10000), regions[0])
        p = (region[0] - strip['first'] + 3) // 4
        browser.click(strip['x'] + p % 512 + 0.5, strip['y'] + p // 512 + 0.5)
        time.sleep(0.2)
        went = browser.evaluate('''(() => {
            const m = window.morvanto, at = parseInt(location.hash.slice(2), 16), i = m.indexOf(location.hash.slice(1));
            const line = document.querySelector('[data-line="' + i + '"]');
            const box = document.getElementById('listing').getBoundingClientRect();
            const r = line && line.getBoundingClientRect();
            return {at: at, offset: m.offsets[i], shown: !!r && r.top >= box.top && r.bottom <= box.bottom};
        })()''')
        check(went['at'] == strip['first'] + 4 * p and went['offset'] <= went['at'] and went['shown'],
              'a click on the map at 0x%x shows its line: %s' % (strip['first'] + 4 * p, went))
    finally:
        if browser:
            browser.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit('%d checks failed' % len(failures))
    print('ok')


if __name__ == '__main__':
    main()
