-- The demo practice's workplace. A workplace exists through the settings
-- stored for it; this one is the workplace a client runs as when its
-- configuration names none ("Local Default"), with its list of notebook
-- pages stored as the site default, so every demo login starts with it:
-- the pages this client provides, the waiting list first because it needs
-- no patient.
-- The demo is meant to run offline, so it does not look for client updates
-- at start-up (the check stays in the menu).
-- The office's first start on a fresh profile (the demo's first letter)
-- takes far longer than the usual wait for its pipe; the client stops
-- waiting as soon as the office answers, so a long wait costs nothing
-- later. Stored as the site's default, for every workplace.

DO $$
BEGIN
    PERFORM cfg.set_option('tarvospace.notebook.plugin_load_order', ARRAY['qzWaitingListPlugin', 'qzProviderInboxPlugin', 'qzKOrganizerPlugin', 'qzNotebookedPatientEditionPlugin', 'qzSoapPlugin', 'qzCurrentSubstancesPlugin', 'qzShowMedDocs', 'qzScanIdxMedDocsPlugin', 'qzMeasurementsGridPlugin', 'qzDataMiningPlugin', 'qzXdtViewer', 'qzEMRBrowserPlugin', 'qzEMRJournalPlugin', 'qzNotebookedProgressNoteInputPlugin']::text[],
                           'Local Default', NULL, 'xxxDEFAULTxxx');
    PERFORM cfg.set_option('tarvospace.update.autocheck_at_startup', 0::numeric, 'Local Default', NULL, 'xxxDEFAULTxxx');
    PERFORM cfg.set_option('external.ooo.startup_settle_time', 60::numeric, 'xxxDEFAULTxxx', NULL, 'xxxDEFAULTxxx');
END
$$;
