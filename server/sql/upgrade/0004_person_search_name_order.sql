-- The pick list of a fragment that matches a good part of the practice
-- reads the active names in its own order until it is full.

CREATE INDEX idx_names_active_order ON dem.names (lastnames, firstnames) WHERE active;
