-- Typed reports read a user's language through the login, the database
-- guards each member's inbox messages, and only the owner deletes a
-- translation. (The role "qz-report" and qz.run_report come with the
-- cluster-wide and superuser files, which every run applies.)

REVOKE DELETE ON i18n.translations FROM "qz-staff";

CREATE OR REPLACE FUNCTION i18n.get_curr_lang()
    RETURNS text
    LANGUAGE sql
    STABLE
AS $$ SELECT coalesce(i18n.get_curr_lang(current_user::text), i18n.get_curr_lang(session_user::text)) $$;
COMMENT ON FUNCTION i18n.get_curr_lang() IS 'the database language of the current user (else of the login), or NULL';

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

ALTER VIEW dem.v_message_inbox SET (security_invoker = true);
