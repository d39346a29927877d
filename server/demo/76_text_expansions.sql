-- A few public text expansions of the demo practice, so that the note
-- editors have keywords to expand from the first start: type the keyword
-- and a blank (or another separator) in a note line.
INSERT INTO clin.keyword_expansion (keyword, expansion) VALUES
    ('nad', 'no abnormality detected'),
    ('lungs', 'lungs clear on auscultation, no wheeze, no crackles'),
    ('fu2w', 'follow-up in two weeks, earlier if worse'),
    ('bp', 'blood pressure measured sitting after five minutes of rest');

-- The same for a German practice, beside the English ones.
INSERT INTO clin.keyword_expansion (keyword, expansion) VALUES
    ('oB', 'ohne pathologischen Befund'),
    ('lunge', 'Lunge auskultatorisch frei, kein Giemen, keine Rasselgeräusche'),
    ('wv2w', 'Wiedervorstellung in zwei Wochen, bei Verschlechterung früher'),
    ('rr', 'Blutdruck im Sitzen nach fünf Minuten Ruhe gemessen');
