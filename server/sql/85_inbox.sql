-- The provider inbox: messages to staff members (notes from colleagues or
-- from oneself, each of a type within a category), and the messages the
-- database makes by itself for work waiting for review.
-- Loaded by server/bootstrap.sh as "qz-dbo" inside the one transaction of
-- the whole schema, with search_path = pg_catalog: name every object with
-- its schema. See server/README.md for how to add a relation.

-- ===========================================================================
-- Categories and types. Users create types (and categories) on demand by
-- typing a new name; is_user tells those from the ones shipped here, whose
-- category and type names the inbox page knows ("clinical.review docs").

CREATE TABLE dem.inbox_item_category (
    pk serial PRIMARY KEY,
    description text NOT NULL UNIQUE CHECK (btrim(description) <> ''),
    is_user boolean NOT NULL DEFAULT true
);
COMMENT ON TABLE dem.inbox_item_category IS 'categories of inbox messages';
GRANT SELECT, INSERT (description, is_user) ON dem.inbox_item_category TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.inbox_item_category_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'inbox_item_category', 'inbox_item_category');

CREATE TABLE dem.inbox_item_type (
    pk serial PRIMARY KEY,
    fk_inbox_item_category integer NOT NULL REFERENCES dem.inbox_item_category (pk)
        ON UPDATE CASCADE ON DELETE RESTRICT,
    description text NOT NULL CHECK (btrim(description) <> ''),
    is_user boolean NOT NULL DEFAULT true,
    UNIQUE (fk_inbox_item_category, description)
);
COMMENT ON TABLE dem.inbox_item_type IS 'types of inbox messages, each within a category';
COMMENT ON COLUMN dem.inbox_item_type.is_user IS 'made by a user (not shipped with the schema)';
GRANT SELECT, INSERT (fk_inbox_item_category, description, is_user) ON dem.inbox_item_type TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.inbox_item_type_pk_seq TO "qz-staff";
SELECT qz.register_notifying_table('dem', 'inbox_item_type', 'inbox_item_type');

INSERT INTO dem.inbox_item_category (description, is_user) VALUES
    (i18n.i18n('clinical'), false),
    (i18n.i18n('administrative'), false);

INSERT INTO dem.inbox_item_type (fk_inbox_item_category, description, is_user)
    SELECT c.pk, i18n.i18n(t.description), false
      FROM (VALUES ('clinical', 'review docs'),
                   ('clinical', 'review results'),
                   ('clinical', 'review lab'),
                   ('clinical', 'review vaccs'),
                   ('clinical', 'memo'),
                   ('administrative', 'memo'),
                   ('administrative', 'to do')) AS t (category, description)
      JOIN dem.inbox_item_category c ON c.description = t.category;

CREATE VIEW dem.v_inbox_item_type AS
    SELECT t.pk AS pk_type,
           t.description AS type,
           i18n._(t.description) AS l10n_type,
           c.description AS category,
           i18n._(c.description) AS l10n_category,
           t.is_user,
           c.pk AS pk_category,
           t.xmin AS xmin_inbox_item_type
      FROM dem.inbox_item_type t
      JOIN dem.inbox_item_category c ON c.pk = t.fk_inbox_item_category;
COMMENT ON VIEW dem.v_inbox_item_type IS 'message types with their category, untranslated and translated';
GRANT SELECT ON dem.v_inbox_item_type TO "qz-staff";

-- ===========================================================================
-- Stored messages. A message without addressee (fk_staff NULL) is for
-- everyone and in no one's own inbox. ufk_context is the key of the item
-- the message is about; its type tells of which table, so it carries no
-- foreign key. A staff member with messages is not deleted (members are
-- made inactive instead): his messages would go with him unread.

CREATE TABLE dem.message_inbox (
    pk serial PRIMARY KEY,
    fk_staff integer REFERENCES dem.staff (pk) ON UPDATE CASCADE ON DELETE RESTRICT,
    fk_inbox_item_type integer NOT NULL REFERENCES dem.inbox_item_type (pk) ON UPDATE CASCADE ON DELETE RESTRICT,
    comment text CHECK (btrim(comment) <> ''),
    data text CHECK (btrim(data) <> ''),
    importance smallint NOT NULL DEFAULT 0 CHECK (importance IN (-1, 0, 1)),
    fk_patient integer REFERENCES dem.identity (pk) ON UPDATE CASCADE ON DELETE CASCADE,
    ufk_context integer,
    received_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_when timestamp with time zone NOT NULL DEFAULT now(),
    modified_by text NOT NULL DEFAULT session_user
);
COMMENT ON TABLE dem.message_inbox IS 'messages to staff members';
COMMENT ON COLUMN dem.message_inbox.fk_staff IS 'the addressee; NULL: for everyone';
COMMENT ON COLUMN dem.message_inbox.comment IS 'the subject';
COMMENT ON COLUMN dem.message_inbox.data IS 'the message text';
COMMENT ON COLUMN dem.message_inbox.importance IS '-1 low, 0 normal, 1 high';
COMMENT ON COLUMN dem.message_inbox.ufk_context IS 'key of the item the message is about, of the kind its type tells';
CREATE INDEX idx_message_inbox_staff ON dem.message_inbox (fk_staff);
CREATE INDEX idx_message_inbox_patient ON dem.message_inbox (fk_patient);
GRANT SELECT, INSERT (fk_staff, fk_inbox_item_type, comment, data, importance, fk_patient, ufk_context),
    UPDATE (fk_staff, fk_inbox_item_type, comment, data, importance, fk_patient, ufk_context), DELETE
    ON dem.message_inbox TO "qz-staff";
GRANT USAGE ON SEQUENCE dem.message_inbox_pk_seq TO "qz-staff";
-- One signal for every change: the inbox page follows its provider's
-- messages whichever patient they concern.
SELECT qz.register_notifying_table('dem', 'message_inbox', 'message_inbox_generic');

-- Who changed a message last, and when.
CREATE FUNCTION dem.trf_stamp_message_inbox()
    RETURNS trigger
    LANGUAGE plpgsql
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    NEW.modified_when := now();
    NEW.modified_by := session_user;
    RETURN NEW;
END;
$$;
COMMENT ON FUNCTION dem.trf_stamp_message_inbox() IS 'sets modified_when and modified_by of an inbox message';
CREATE TRIGGER tr_stamp_message_inbox BEFORE INSERT OR UPDATE ON dem.message_inbox
    FOR EACH ROW EXECUTE FUNCTION dem.trf_stamp_message_inbox();

-- Who sees which message: the addressee, everybody for a message to
-- everyone, and whoever changed it last (the stamp above, which nobody
-- forges): a member who sends a colleague a message reads it back and
-- completes it. Anybody may send a message to anybody; only the addressee
-- (or, for a message to everyone, anybody) deletes it. The account is the
-- session's login: a report runs with other rights (qz.run_report) and
-- still reads its user's messages only. The owner is not bound by this.
ALTER TABLE dem.message_inbox ENABLE ROW LEVEL SECURITY;
CREATE POLICY message_inbox_read ON dem.message_inbox FOR SELECT
    USING (fk_staff IS NULL OR modified_by = session_user
           OR fk_staff = (SELECT s.pk FROM dem.staff s WHERE s.db_user = session_user));
CREATE POLICY message_inbox_insert ON dem.message_inbox FOR INSERT WITH CHECK (true);
CREATE POLICY message_inbox_update ON dem.message_inbox FOR UPDATE
    USING (fk_staff IS NULL OR modified_by = session_user
           OR fk_staff = (SELECT s.pk FROM dem.staff s WHERE s.db_user = session_user))
    WITH CHECK (true);
CREATE POLICY message_inbox_delete ON dem.message_inbox FOR DELETE
    USING (fk_staff IS NULL OR fk_staff = (SELECT s.pk FROM dem.staff s WHERE s.db_user = session_user));

-- ===========================================================================
-- What the inbox reads: the stored messages and the virtual ones, which the
-- database computes from work waiting for review and which cannot be
-- edited or deleted (pk_inbox_message NULL). Every branch gives the same
-- columns.
--
-- Unreviewed test results: one message per patient and intended reviewer,
-- dated by the newest change among them, its context the newest result.
-- Unreviewed documents likewise: documents with a part meant for a
-- reviewer who has not reviewed it, its context the newest document.

SELECT i18n.i18n('unreviewed results: %s');
SELECT i18n.i18n('unreviewed documents: %s');
-- The inbox of one reviewer reads what waits for him by these.
CREATE INDEX idx_test_result_intended_reviewer ON clin.test_result (fk_intended_reviewer);
CREATE INDEX idx_doc_obj_intended_reviewer ON blobs.doc_obj (fk_intended_reviewer);

-- With the reader's rights, so that the row policies of dem.message_inbox
-- hold here too (the staff group reads every table below).
CREATE VIEW dem.v_message_inbox WITH (security_invoker = true) AS
    SELECT m.pk AS pk_inbox_message,
           false AS is_virtual,
           m.received_when,
           m.importance,
           c.description AS category,
           i18n._(c.description) AS l10n_category,
           t.description AS type,
           i18n._(t.description) AS l10n_type,
           m.comment,
           m.data,
           m.fk_patient AS pk_patient,
           m.ufk_context AS pk_context,
           m.fk_staff AS pk_staff,
           s.short_alias AS provider,
           m.fk_inbox_item_type AS pk_type,
           c.pk AS pk_category,
           t.is_user AS is_user_type,
           m.modified_by,
           m.modified_when,
           m.xmin AS xmin_message_inbox
      FROM dem.message_inbox m
      JOIN dem.inbox_item_type t ON t.pk = m.fk_inbox_item_type
      JOIN dem.inbox_item_category c ON c.pk = t.fk_inbox_item_category
      LEFT JOIN dem.staff s ON s.pk = m.fk_staff
    UNION ALL
    SELECT NULL::integer,
           true,
           u.received_when,
           0::smallint,
           c.description,
           i18n._(c.description),
           t.description,
           i18n._(t.description),
           pg_catalog.format(i18n._('unreviewed results: %s'), u.unreviewed),
           NULL::text,
           u.pk_patient,
           u.pk_newest,
           u.pk_staff,
           s.short_alias,
           t.pk,
           c.pk,
           t.is_user,
           NULL::text,
           NULL::timestamp with time zone,
           NULL::xid
      FROM (SELECT e.fk_patient AS pk_patient,
                   tr.fk_intended_reviewer AS pk_staff,
                   count(*) AS unreviewed,
                   max(tr.modified_when) AS received_when,
                   (array_agg(tr.pk ORDER BY tr.modified_when DESC, tr.pk DESC))[1] AS pk_newest
              FROM clin.test_result tr
              JOIN clin.encounter e ON e.pk = tr.fk_encounter
             WHERE NOT EXISTS (SELECT 1 FROM clin.reviewed_test_results r WHERE r.fk_reviewed_row = tr.pk)
             GROUP BY e.fk_patient, tr.fk_intended_reviewer) u
      JOIN dem.inbox_item_category c ON c.description = 'clinical'
      JOIN dem.inbox_item_type t ON t.fk_inbox_item_category = c.pk AND t.description = 'review results'
      LEFT JOIN dem.staff s ON s.pk = u.pk_staff
    UNION ALL
    SELECT NULL::integer,
           true,
           u.received_when,
           0::smallint,
           c.description,
           i18n._(c.description),
           t.description,
           i18n._(t.description),
           pg_catalog.format(i18n._('unreviewed documents: %s'), u.unreviewed),
           NULL::text,
           u.pk_patient,
           u.pk_newest,
           u.pk_staff,
           s.short_alias,
           t.pk,
           c.pk,
           t.is_user,
           NULL::text,
           NULL::timestamp with time zone,
           NULL::xid
      FROM (SELECT e.fk_patient AS pk_patient,
                   o.fk_intended_reviewer AS pk_staff,
                   count(DISTINCT o.fk_doc) AS unreviewed,
                   max(o.modified_when) AS received_when,
                   (array_agg(o.fk_doc ORDER BY o.modified_when DESC, o.fk_doc DESC))[1] AS pk_newest
              FROM blobs.doc_obj o
              JOIN blobs.doc_med d ON d.pk = o.fk_doc
              JOIN clin.encounter e ON e.pk = d.fk_encounter
             WHERE o.fk_intended_reviewer IS NOT NULL
               AND NOT EXISTS (SELECT 1 FROM blobs.reviewed_doc_objs r
                                WHERE r.fk_reviewed_row = o.pk AND r.fk_reviewer = o.fk_intended_reviewer)
             GROUP BY e.fk_patient, o.fk_intended_reviewer) u
      JOIN dem.inbox_item_category c ON c.description = 'clinical'
      JOIN dem.inbox_item_type t ON t.fk_inbox_item_category = c.pk AND t.description = 'review docs'
      LEFT JOIN dem.staff s ON s.pk = u.pk_staff;
COMMENT ON VIEW dem.v_message_inbox IS 'inbox messages, stored and virtual (unreviewed results and documents)';
GRANT SELECT ON dem.v_message_inbox TO "qz-staff";
