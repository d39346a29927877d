#!/usr/bin/env python3
"""Checks a German .po chunk: every entry translated, not fuzzy, placeholders,
accelerators and leading/trailing newlines kept. Usage: check.py FILE.po"""
import re, sys, subprocess
PH = re.compile(r'%\([A-Za-z_0-9]+\)[-#0 +]*\d*(?:\.\d+)?[sdifuxXeEgG]|%[-#0 +]*\d*(?:\.\d+)?(?:l|ll|z|h)?[sdifuxXeEgGcp]|\{[a-z_0-9]*(?::[^}]*)?\}')
def unq(s):
    return bytes(s, 'utf-8').decode('unicode_escape').encode('latin-1').decode('utf-8')
def parse(path):
    ents=[]; cur=None; field=None
    for line in open(path, encoding='utf-8'):
        line=line.rstrip('\n')
        if not line.strip():
            if cur: ents.append(cur); cur=None
            continue
        if cur is None: cur={'flags':'', 'msgid':'', 'plural':None, 'strs':{}}
        if line.startswith('#,'): cur['flags']+=line
        elif line.startswith('#'): continue
        elif line.startswith('msgid_plural '): field=('plural',); cur['plural']=unq(line[14:-1])
        elif line.startswith('msgid '): field=('msgid',); cur['msgid']=unq(line[7:-1])
        elif line.startswith('msgstr['):
            k=int(line[7]); field=('strs',k); cur['strs'][k]=unq(line[line.index('"')+1:-1])
        elif line.startswith('msgstr '): field=('strs',0); cur['strs'][0]=unq(line[8:-1])
        elif line.startswith('"'):
            v=unq(line[1:-1])
            if field[0]=='strs': cur['strs'][field[1]]+=v
            elif field[0]=='plural': cur['plural']+=v
            else: cur['msgid']+=v
    if cur: ents.append(cur)
    return ents
bad=0
for path in sys.argv[1:]:
    for e in parse(path):
        if e['msgid']=='': continue
        def p(msg):
            global bad; bad+=1; print(f"{path}: {msg}: {e['msgid'][:70]!r}")
        if 'fuzzy' in e['flags']: p('fuzzy')
        strs=[e['strs'].get(k,'') for k in sorted(e['strs'])]
        if not strs or any(not s for s in strs): p('untranslated'); continue
        for i,s in enumerate(strs):
            src = e['msgid'] if (i==0 or e['plural'] is None) else e['plural']
            if sorted(PH.findall(src))!=sorted(PH.findall(s)) and not (e['plural'] and i==0 and sorted(PH.findall(e['plural']))==sorted(PH.findall(s))):
                p(f'placeholders differ {PH.findall(src)} vs {PH.findall(s)}')
            a_src=len(re.findall(r'(?<!&)&(?!&)', src)); a_dst=len(re.findall(r'(?<!&)&(?!&)', s))
            if a_src!=a_dst: p(f'accelerator count {a_src} vs {a_dst}')
            if src.startswith('\n')!=s.startswith('\n') or src.endswith('\n')!=s.endswith('\n'): p('leading/trailing newline differs')
    r=subprocess.run(['msgfmt','-c','-o','/dev/null',path],capture_output=True,text=True)
    if r.returncode: bad+=1; print(r.stderr)
print(f'problems: {bad}')
sys.exit(1 if bad else 0)
