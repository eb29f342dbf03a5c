#!/usr/bin/env python3
"""The JSON of a traced ROM against its documented schema, read back.

    json_check.py MORVANTO ROM [morvanto options...]   (ROM.asm: assembled with $MORVANTO_NASM first)

Checks every field's presence and type as the man page describes them
(JSON OUTPUT), then reads the object back as a script would and rebuilds
from it what it says about the ROM: each instruction's bytes are the ROM's
bytes at its file offset, the map covers the range once and its counts are
the byte counts, labels and ranges lie in the ROM, callers are instructions.
"""
import json
import os
import subprocess
import sys
import tempfile

# The schema: field -> type, or a nested schema (dict), or [item schema].
ADDRESS = 'address'  # "SEG:OFF", four upper-case hex digits each
OPERAND = {'kind': str}
SCHEMA = {
    'format': str, 'version': int, 'input': str, 'romSize': int, 'first': int, 'end': int, 'cpu': str,
    'bytes': {'not reached': int, 'code': int, 'data': int, 'text': int, 'fill': int, 'pointer table': int,
              'suspect': int},
    'map': [list],
    'labels': [{'name': str, 'address': ADDRESS, 'inRom': bool, 'kind': str, 'user': bool, 'suspect': bool,
                'how': str, 'comment': str, 'callers': [ADDRESS], 'callerRuns': [int]}],
    'callerRuns': [[ADDRESS]],
    'ranges': [{'first': int, 'last': int, 'start': ADDRESS, 'kind': str, 'found': bool, 'how': str}],
    'suspects': [{'start': ADDRESS, 'at': ADDRESS, 'file': int, 'reason': str}],
    'pathEnds': [{'file': int, 'at': ADDRESS, 'reason': str}],
    'alternates': [{'file': int, 'address': ADDRESS, 'length': int}],
    'instructions': [{'file': int, 'address': ADDRESS, 'bytes': str, 'text': str, 'mnemonic': str, 'status': str,
                      'flow': {'kind': str, 'far': bool, 'indirect': bool}, 'operands': [OPERAND]}],
    'instructionCount': int,
}
OPTIONAL = {'file': int, 'linear': int, 'target': str, 'data': [str], 'note': str}
OPERAND_FIELDS = {
    'register': {'register': dict},
    'memory': {'segment': str, 'override': bool, 'displacement': int, 'displacementSize': int, 'addressSize': int,
               'size': int},
    'immediate': {'value': int, 'size': int, 'width': int},
    'branch': {'targetOffset': int, 'target': int},
    'far': {'segment': int, 'offset': int},
    'invalid': {}, 'none': {},
}
errors = []


def fail(where, what):
    if len(errors) < 20:
        errors.append('%s: %s' % (where, what))


def valid(value, schema, where):
    if schema == ADDRESS:
        ok = isinstance(value, str) and len(value) == 9 and value[4] == ':' and all(
            c in '0123456789ABCDEF' for c in value[:4] + value[5:])
        if not ok:
            fail(where, 'not an address: %r' % (value,))
    elif schema is OPERAND:
        kind = value.get('kind') if isinstance(value, dict) else None
        fields = OPERAND_FIELDS.get(kind)
        if fields is None:
            return fail(where, 'not an operand: %r' % (value,))
        allowed = dict(fields, kind=str)
        if kind == 'memory':
            allowed.update(base=dict, index=dict, scale=int)
        for key, sub in fields.items():
            if key not in value:
                fail(where, 'operand field %s missing' % key)
        for key, item in value.items():
            if key not in allowed:
                fail(where, 'undocumented operand field ' + key)
            elif not isinstance(item, allowed[key]) or isinstance(item, bool) != (allowed[key] is bool):
                fail(where, 'operand field %s: %r' % (key, item))
    elif isinstance(schema, dict):
        if not isinstance(value, dict):
            return fail(where, 'not an object')
        for key, sub in schema.items():
            if key not in value:
                fail(where, 'no field ' + key)
            else:
                valid(value[key], sub, where + '.' + key)
        for key in value:
            if key not in schema and key not in OPTIONAL:
                fail(where, 'undocumented field ' + key)
            elif key not in schema:
                valid(value[key], OPTIONAL[key], where + '.' + key)
    elif isinstance(schema, list):
        if not isinstance(value, list):
            return fail(where, 'not an array')
        for k, item in enumerate(value):
            valid(item, schema[0], '%s[%d]' % (where, k))
    elif schema is int:
        if not isinstance(value, int) or isinstance(value, bool):
            fail(where, 'not an integer')
    elif not isinstance(value, schema):
        fail(where, 'not a ' + schema.__name__)


def main():
    morvanto, rom = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix='morvanto-json-')
    if rom.endswith('.asm'):
        image = os.path.join(work, 'rom.ws')
        subprocess.run([os.environ['MORVANTO_NASM'], '-w-all', '-f', 'bin', '-o', image, rom], check=True)
        rom = image
    out = os.path.join(work, 'rom.json')
    subprocess.run([morvanto, rom, '--trace', '--json', '-o', out] + sys.argv[3:], check=True,
                   capture_output=True, timeout=60)
    with open(out) as f:
        doc = json.load(f)
    with open(rom, 'rb') as f:
        image = f.read()
    valid(doc, SCHEMA, '$')

    # Read back: what the object says about the ROM.
    for k, insn in enumerate(doc['instructions']):
        code = bytes.fromhex(insn['bytes'])
        if image[insn['file']:insn['file'] + len(code)] != code:
            fail('instructions[%d]' % k, 'bytes differ from the ROM at %d' % insn['file'])
    if doc['instructionCount'] != len(doc['instructions']):
        fail('$', 'instructionCount')
    at, counts = doc['first'], {}
    for first, size, kind in doc['map']:
        if first != at or size <= 0:
            fail('map', 'not contiguous at %d' % first)
        at = first + size
        counts[kind] = counts.get(kind, 0) + size
    if at != doc['end'] or any(counts.get(k, 0) != n for k, n in doc['bytes'].items()):
        fail('map', 'does not add up to the byte counts')
    if doc['bytes']['code'] + doc['bytes']['suspect'] != sum(len(i['bytes']) // 2 for i in doc['instructions']):
        fail('bytes', 'code and suspect bytes are not the instructions\' bytes')
    addresses = {i['address'] for i in doc['instructions']} | {a['address'] for a in doc['alternates']}
    names = {l['name'] for l in doc['labels']}
    for l in doc['labels']:
        if l['inRom'] and not 0 <= l['file'] < len(image):
            fail(l['name'], 'outside the ROM')
        for caller in l['callers']:
            if caller not in addresses:
                fail(l['name'], 'caller %s is no instruction nor other decode' % caller)
        for run in l['callerRuns']:
            if not 0 <= run < len(doc['callerRuns']):
                fail(l['name'], 'names caller run %d of %d' % (run, len(doc['callerRuns'])))
    for k, run in enumerate(doc['callerRuns']):
        for caller in run:
            if caller not in addresses:
                fail('callerRuns[%d]' % k, 'caller %s is no instruction nor other decode' % caller)
    for insn in doc['instructions']:
        for name in [insn.get('target')] + insn.get('data', []):
            if name is not None and name not in names:
                fail(insn['address'], 'names an unknown label ' + name)
    for r in doc['ranges']:
        if not 0 <= r['first'] <= r['last'] < len(image):
            fail('ranges', 'outside the ROM')
    if doc['romSize'] != len(image):
        fail('$', 'romSize')
    if errors:
        print('\n'.join(errors))
        sys.exit('the JSON does not match its schema or the ROM')
    print('ok: %d labels, %d instructions' % (len(doc['labels']), len(doc['instructions'])))


if __name__ == '__main__':
    main()
