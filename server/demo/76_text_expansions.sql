-- A few public text expansions of the demo practice, so that the note
-- editors have keywords to expand from the first start: type the keyword
-- and a blank (or another separator) in a note line.
INSERT INTO clin.keyword_expansion (keyword, expansion) VALUES
    ('nad', 'no abnormality detected'),
    ('lungs', 'lungs clear on auscultation, no wheeze, no crackles'),
    ('fu2w', 'follow-up in two weeks, earlier if worse'),
    ('bp', 'blood pressure measured sitting after five minutes of rest');
