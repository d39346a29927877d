-- A patient's encounters by their start, for the last encounter of each
-- problem and the previous encounter of the Notes page.

CREATE INDEX idx_encounter_patient_started ON clin.encounter (fk_patient, started, pk);
