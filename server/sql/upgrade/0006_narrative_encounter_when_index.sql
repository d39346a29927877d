-- A patient's notes by their time, for the newest notes of the journal.

CREATE INDEX idx_narrative_encounter_when ON clin.clin_narrative (fk_encounter, clin_when) WHERE narrative IS NOT NULL;
