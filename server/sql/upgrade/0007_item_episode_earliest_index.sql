-- The notes and results by episode with their earliest time (recorded or
-- changed): the record tree orders a long record's episodes by their first
-- item from one index entry each instead of from all of their items.

DROP INDEX clin.idx_narrative_episode;
CREATE INDEX idx_narrative_episode ON clin.clin_narrative (fk_episode, least(clin_when, modified_when));
DROP INDEX clin.idx_test_result_episode;
CREATE INDEX idx_test_result_episode ON clin.test_result (fk_episode, least(clin_when, modified_when));
