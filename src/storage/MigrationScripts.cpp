#include "storage/Migrations.h"

// The schema's history, one script per version. A script is never edited once released: databases in the field were
// built by it. Each ends by setting user_version so the version moves inside the step's own transaction.

namespace Quill {

namespace {

constexpr char const V1[] = R"sql(
CREATE TABLE connector (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('imap','rss','http_api','builtin')),
    display_name TEXT NOT NULL,
    visibility_mode TEXT NOT NULL DEFAULT 'workspaces' CHECK (visibility_mode IN ('global','workspaces')),
    config_json TEXT NOT NULL DEFAULT '{}',
    secret_ref TEXT,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0,1)),
    last_sync_at INTEGER,
    last_error TEXT,
    created_at INTEGER NOT NULL
);

CREATE TABLE connector_workspace (
    connector_id TEXT NOT NULL REFERENCES connector(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (connector_id, workspace_id)
);
CREATE INDEX idx_connector_workspace_ws ON connector_workspace(workspace_id);

CREATE TABLE item (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    connector_id TEXT NOT NULL REFERENCES connector(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('mail','feed','notice','result')),
    title TEXT NOT NULL DEFAULT '',
    from_addr TEXT,
    snippet TEXT NOT NULL DEFAULT '',
    body_text TEXT,
    body_state TEXT NOT NULL DEFAULT 'pending' CHECK (body_state IN ('pending','fetched','unavailable')),
    url TEXT,
    occurred_at INTEGER NOT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    is_starred INTEGER NOT NULL DEFAULT 0,
    flags_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    CHECK (body_state <> 'pending' OR body_text IS NULL),
    CHECK (body_state <> 'fetched' OR body_text IS NOT NULL)
);
CREATE INDEX idx_item_connector ON item(connector_id, occurred_at DESC);
CREATE INDEX idx_item_unread ON item(is_read, occurred_at DESC);
CREATE INDEX idx_item_occurred ON item(occurred_at DESC);
CREATE INDEX idx_item_body_pending ON item(connector_id, body_state) WHERE body_state = 'pending';

CREATE TRIGGER trg_item_connector_immutable
BEFORE UPDATE OF connector_id ON item
FOR EACH ROW WHEN new.connector_id IS NOT old.connector_id
BEGIN
    SELECT RAISE(ABORT, 'item.connector_id 不可变');
END;

CREATE TABLE mail_mailbox (
    connector_id TEXT NOT NULL REFERENCES connector(id) ON DELETE CASCADE,
    mailbox TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    uid_next INTEGER,
    scan_attempt_id INTEGER NOT NULL DEFAULT 0,
    sync_epoch INTEGER NOT NULL DEFAULT 0,
    selected INTEGER NOT NULL DEFAULT 0 CHECK (selected IN (0,1)),
    last_scan_complete INTEGER NOT NULL DEFAULT 0 CHECK (last_scan_complete IN (0,1)),
    last_scan_skipped INTEGER NOT NULL DEFAULT 0 CHECK (last_scan_skipped >= 0),
    last_scan_started_at INTEGER,
    last_scan_at INTEGER,
    scan_lock_owner TEXT,
    scan_lock_at INTEGER,
    scan_lock_attempt INTEGER,
    rescan_from_uid_validity INTEGER,
    rescan_to_uid_validity INTEGER,
    last_success_attempt INTEGER NOT NULL DEFAULT 0,
    last_full_sync_at INTEGER,
    last_error TEXT,
    PRIMARY KEY (connector_id, mailbox),
    CHECK ((rescan_from_uid_validity IS NULL) = (rescan_to_uid_validity IS NULL)),
    CHECK (rescan_from_uid_validity IS NULL OR rescan_from_uid_validity <> rescan_to_uid_validity)
);

CREATE TABLE mail_message (
    item_id INTEGER PRIMARY KEY REFERENCES item(id) ON DELETE CASCADE,
    connector_id TEXT NOT NULL REFERENCES connector(id) ON DELETE CASCADE,
    mailbox TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    imap_uid INTEGER NOT NULL,
    message_id TEXT,
    message_id_norm TEXT,
    in_reply_to TEXT,
    references_hdr TEXT,
    thread_key TEXT,
    to_addrs TEXT NOT NULL DEFAULT '',
    cc_addrs TEXT NOT NULL DEFAULT '',
    size_bytes INTEGER,
    has_attachment INTEGER NOT NULL DEFAULT 0,
    last_seen_scan_id INTEGER NOT NULL DEFAULT 0,
    is_stale INTEGER NOT NULL DEFAULT 0,
    vanished_at INTEGER,
    body_attempts INTEGER NOT NULL DEFAULT 0,
    body_last_error TEXT,
    body_fetched_at INTEGER,
    unconfirmed_streak INTEGER NOT NULL DEFAULT 0 CHECK (unconfirmed_streak >= 0),
    fetched_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX ux_mail_source ON mail_message(connector_id, mailbox, uid_validity, imap_uid);
CREATE INDEX idx_mail_weak_dedup ON mail_message(connector_id, mailbox, message_id_norm);
CREATE INDEX idx_mail_current ON mail_message(connector_id, mailbox, uid_validity, is_stale);
CREATE INDEX idx_mail_thread ON mail_message(thread_key);

CREATE TRIGGER trg_mail_connector_ins
BEFORE INSERT ON mail_message
FOR EACH ROW WHEN (SELECT connector_id FROM item WHERE id = new.item_id) IS NOT new.connector_id
BEGIN
    SELECT RAISE(ABORT, 'mail_message.connector_id 与 item.connector_id 不一致');
END;

CREATE TRIGGER trg_mail_connector_upd
BEFORE UPDATE OF connector_id, item_id ON mail_message
FOR EACH ROW WHEN (SELECT connector_id FROM item WHERE id = new.item_id) IS NOT new.connector_id
BEGIN
    SELECT RAISE(ABORT, 'mail_message.connector_id 与 item.connector_id 不一致');
END;

CREATE TABLE sync_audit (
    id INTEGER PRIMARY KEY,
    connector_id TEXT REFERENCES connector(id) ON DELETE SET NULL,
    scope TEXT NOT NULL CHECK (scope IN ('weak_dedup','orphan_cleanup','fts_repair','migration','sync')),
    mailbox TEXT,
    attempt INTEGER,
    code TEXT,
    level TEXT NOT NULL CHECK (level IN ('info','warn','error')),
    message TEXT NOT NULL,
    detail_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL
);
CREATE INDEX idx_sync_audit_created ON sync_audit(created_at DESC);
CREATE INDEX idx_sync_audit_level ON sync_audit(level, created_at DESC);
CREATE INDEX idx_sync_audit_mailbox ON sync_audit(connector_id, mailbox, created_at DESC) WHERE mailbox IS NOT NULL;
CREATE INDEX idx_sync_audit_code ON sync_audit(connector_id, mailbox, code, created_at DESC) WHERE code IS NOT NULL;

CREATE TABLE sync_ignored_uid (
    connector_id TEXT NOT NULL REFERENCES connector(id) ON DELETE CASCADE,
    mailbox TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    imap_uid INTEGER NOT NULL,
    message_id_norm TEXT,
    ignored_at INTEGER NOT NULL,
    reason TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (connector_id, mailbox, uid_validity, imap_uid)
);
CREATE INDEX idx_sync_ignored_mid ON sync_ignored_uid(connector_id, mailbox, message_id_norm)
    WHERE message_id_norm IS NOT NULL;

CREATE TABLE sync_pending_uid (
    connector_id TEXT NOT NULL REFERENCES connector(id) ON DELETE CASCADE,
    mailbox TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    imap_uid INTEGER NOT NULL,
    message_id_norm TEXT,
    first_attempt INTEGER NOT NULL,
    last_attempt INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 1 CHECK (attempts >= 1),
    last_reason TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (connector_id, mailbox, uid_validity, imap_uid)
);
CREATE INDEX idx_sync_pending_mid ON sync_pending_uid(connector_id, mailbox, message_id_norm)
    WHERE message_id_norm IS NOT NULL;

CREATE TABLE setting (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);

-- Kept current by the item writers in their own transactions; no trigger writes it.
CREATE VIRTUAL TABLE item_fts USING fts5(
    title, from_addr, snippet, body_text,
    content='item', content_rowid='id', tokenize='trigram'
);

-- One current row per message: during a UIDVALIDITY change both generations stay candidates and the target
-- generation wins, so the inbox never empties half-way through a rescan.
CREATE VIEW v_current_mail AS
WITH candidate AS (
    SELECT m.item_id, m.connector_id, m.mailbox, m.uid_validity, m.imap_uid,
           COALESCE(m.message_id_norm, 'item:' || m.item_id) AS identity,
           CASE WHEN b.rescan_to_uid_validity IS NOT NULL AND b.rescan_to_uid_validity = m.uid_validity
                THEN 1 ELSE 0 END AS is_target
    FROM mail_message m
    JOIN mail_mailbox b ON b.connector_id = m.connector_id AND b.mailbox = m.mailbox
    WHERE m.is_stale = 0
      AND (m.uid_validity = b.uid_validity
           OR (b.rescan_from_uid_validity IS NOT NULL AND m.uid_validity = b.rescan_from_uid_validity)
           OR (b.rescan_to_uid_validity IS NOT NULL AND m.uid_validity = b.rescan_to_uid_validity))
),
ranked AS (
    SELECT item_id, connector_id, mailbox, uid_validity, imap_uid,
           row_number() OVER (PARTITION BY connector_id, mailbox, identity
                              ORDER BY is_target DESC, item_id ASC) AS place
    FROM candidate
)
SELECT item_id, connector_id, mailbox, uid_validity, imap_uid FROM ranked WHERE place = 1;

PRAGMA user_version = 1;
)sql";

constexpr char const V2[] = R"sql(
CREATE TABLE ai_provider (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('openai','anthropic')),
    base_url TEXT NOT NULL,
    model TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE mail_ai_result (
    item_id INTEGER NOT NULL REFERENCES item(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('translate','summarize')),
    model TEXT NOT NULL,
    body_hash TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (item_id, kind)
);
CREATE INDEX idx_mail_ai_result_item ON mail_ai_result(item_id);

PRAGMA user_version = 2;
)sql";

constexpr char const V3[] = R"sql(
CREATE TABLE feed_state (
    connector_id TEXT PRIMARY KEY REFERENCES connector(id) ON DELETE CASCADE,
    etag TEXT,
    last_modified TEXT,
    last_attempt_at INTEGER,
    last_success_at INTEGER,
    last_http_status INTEGER,
    consecutive_failures INTEGER NOT NULL DEFAULT 0 CHECK (consecutive_failures >= 0),
    last_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_feed_state_failing ON feed_state(consecutive_failures) WHERE consecutive_failures > 0;

CREATE TABLE feed_entry (
    item_id INTEGER PRIMARY KEY REFERENCES item(id) ON DELETE CASCADE,
    connector_id TEXT NOT NULL REFERENCES connector(id) ON DELETE CASCADE,
    guid TEXT NOT NULL DEFAULT '',
    guid_key TEXT NOT NULL,
    author TEXT,
    categories TEXT NOT NULL DEFAULT '',
    UNIQUE (connector_id, guid_key)
);
CREATE INDEX idx_feed_entry_connector ON feed_entry(connector_id);
CREATE INDEX idx_feed_entry_guid ON feed_entry(guid_key);

CREATE TRIGGER trg_feed_entry_connector_ins
BEFORE INSERT ON feed_entry
FOR EACH ROW WHEN (SELECT connector_id FROM item WHERE id = new.item_id) IS NOT new.connector_id
BEGIN
    SELECT RAISE(ABORT, 'feed_entry.connector_id 与 item.connector_id 不一致');
END;

CREATE TRIGGER trg_feed_entry_kind_ins
BEFORE INSERT ON feed_entry
FOR EACH ROW WHEN (SELECT kind FROM item WHERE id = new.item_id) IS NOT 'feed'
BEGIN
    SELECT RAISE(ABORT, 'feed_entry 只能挂在 kind=feed 的 item 上');
END;

CREATE TRIGGER trg_feed_state_kind_ins
BEFORE INSERT ON feed_state
FOR EACH ROW WHEN (SELECT kind FROM connector WHERE id = new.connector_id) IS NOT 'rss'
BEGIN
    SELECT RAISE(ABORT, 'feed_state 只能挂在 kind=rss 的 connector 上');
END;

PRAGMA user_version = 3;
)sql";

constexpr char const V4[] = R"sql(
ALTER TABLE feed_state ADD COLUMN group_name TEXT NOT NULL DEFAULT '';

PRAGMA user_version = 4;
)sql";

// The cached answers move to a table keyed by task id: the old CHECK on kind cannot be widened in place.
constexpr char const V5[] = R"sql(
CREATE TABLE ai_item_result (
    item_id INTEGER NOT NULL REFERENCES item(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    model TEXT NOT NULL,
    body_hash TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (item_id, kind)
);
INSERT INTO ai_item_result (item_id, kind, model, body_hash, content, created_at)
SELECT item_id,
       CASE kind WHEN 'translate' THEN 'mail.translate' WHEN 'summarize' THEN 'mail.summarize' ELSE kind END,
       model, body_hash, content, created_at
FROM mail_ai_result;
DROP TABLE mail_ai_result;
CREATE INDEX idx_ai_item_result_item ON ai_item_result(item_id);

CREATE TABLE ai_run_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task TEXT NOT NULL,
    model TEXT NOT NULL,
    ok INTEGER NOT NULL CHECK (ok IN (0, 1)),
    chars INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    error TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX idx_ai_run_log_created ON ai_run_log(created_at DESC);

PRAGMA user_version = 5;
)sql";

constexpr char const V6[] = R"sql(
CREATE TABLE document (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    folder TEXT NOT NULL DEFAULT '',
    format TEXT NOT NULL DEFAULT 'markdown' CHECK (format IN ('markdown','text')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_document_updated ON document(updated_at DESC);
CREATE INDEX idx_document_folder ON document(folder, updated_at DESC);

PRAGMA user_version = 6;
)sql";

constexpr char const V7[] = R"sql(
CREATE TABLE plan (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    due_at INTEGER,
    progress INTEGER NOT NULL DEFAULT 0 CHECK (progress BETWEEN 0 AND 100),
    status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open','done')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_plan_due ON plan(due_at) WHERE due_at IS NOT NULL;
CREATE INDEX idx_plan_status ON plan(status, due_at);

CREATE TABLE note (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    body TEXT NOT NULL DEFAULT '',
    pinned INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0,1)),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_note_updated ON note(updated_at DESC);

CREATE TABLE pref (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);

PRAGMA user_version = 7;
)sql";

constexpr char const V8[] = R"sql(
CREATE TABLE agent_thread (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_agent_thread_updated ON agent_thread(updated_at DESC);

CREATE TABLE agent_message (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_id INTEGER NOT NULL REFERENCES agent_thread(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('user','assistant','tool')),
    content TEXT NOT NULL DEFAULT '',
    calls TEXT,
    call_id TEXT,
    tool_name TEXT,
    tool_args TEXT,
    tool_status TEXT CHECK (tool_status IN ('pending','ok','error','denied')),
    created_at INTEGER NOT NULL
);
CREATE INDEX idx_agent_message_thread ON agent_message(thread_id, id);

PRAGMA user_version = 8;
)sql";

constexpr char const V9[] = R"sql(
CREATE TABLE clip_item (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_clip_item_body ON clip_item(body);
CREATE INDEX idx_clip_item_created ON clip_item(created_at DESC, id DESC);

PRAGMA user_version = 9;
)sql";

// Rows already done keep a NULL completion time: it was never recorded, and guessing it from updated_at would lie.
constexpr char const V10[] = R"sql(
ALTER TABLE plan ADD COLUMN completed_at INTEGER;
CREATE INDEX idx_plan_completed ON plan(completed_at) WHERE completed_at IS NOT NULL;

CREATE TABLE plan_event (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plan_uid TEXT NOT NULL,
    at INTEGER NOT NULL,
    from_status TEXT,
    to_status TEXT NOT NULL,
    from_progress INTEGER,
    to_progress INTEGER,
    actor TEXT NOT NULL DEFAULT 'user'
);
CREATE INDEX idx_plan_event_uid ON plan_event(plan_uid, at DESC);
CREATE INDEX idx_plan_event_at ON plan_event(at);

PRAGMA user_version = 10;
)sql";

constexpr char const V11[] = R"sql(
CREATE TABLE metric_sample (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    uptime INTEGER,
    load1 REAL,
    cores INTEGER,
    mem_used INTEGER,
    mem_total INTEGER,
    disk_used INTEGER,
    disk_total INTEGER,
    battery_pct INTEGER,
    battery_state TEXT
);
CREATE INDEX idx_metric_sample_ts ON metric_sample(ts);

CREATE TABLE metric_hour (
    hour INTEGER PRIMARY KEY,
    n INTEGER NOT NULL,
    load1_avg REAL,
    load1_max REAL,
    mem_used_avg INTEGER,
    mem_used_max INTEGER,
    disk_used_min INTEGER,
    disk_used_max INTEGER,
    battery_min INTEGER,
    battery_max INTEGER
);

PRAGMA user_version = 11;
)sql";

// Triggers only see later writes, so each index is filled once from the rows already present.
constexpr char const V12[] = R"sql(
CREATE VIRTUAL TABLE plan_fts USING fts5(
    title, note, content='plan', content_rowid='id', tokenize='trigram case_sensitive 0'
);
CREATE VIRTUAL TABLE note_fts USING fts5(
    body, content='note', content_rowid='id', tokenize='trigram case_sensitive 0'
);
CREATE VIRTUAL TABLE document_fts USING fts5(
    title, body, content='document', content_rowid='id', tokenize='trigram case_sensitive 0'
);

CREATE TRIGGER plan_fts_ai AFTER INSERT ON plan BEGIN
    INSERT INTO plan_fts(rowid, title, note) VALUES (new.id, new.title, new.note);
END;
CREATE TRIGGER plan_fts_ad AFTER DELETE ON plan BEGIN
    INSERT INTO plan_fts(plan_fts, rowid, title, note) VALUES ('delete', old.id, old.title, old.note);
END;
CREATE TRIGGER plan_fts_au AFTER UPDATE OF title, note ON plan BEGIN
    INSERT INTO plan_fts(plan_fts, rowid, title, note) VALUES ('delete', old.id, old.title, old.note);
    INSERT INTO plan_fts(rowid, title, note) VALUES (new.id, new.title, new.note);
END;

CREATE TRIGGER note_fts_ai AFTER INSERT ON note BEGIN
    INSERT INTO note_fts(rowid, body) VALUES (new.id, new.body);
END;
CREATE TRIGGER note_fts_ad AFTER DELETE ON note BEGIN
    INSERT INTO note_fts(note_fts, rowid, body) VALUES ('delete', old.id, old.body);
END;
CREATE TRIGGER note_fts_au AFTER UPDATE OF body ON note BEGIN
    INSERT INTO note_fts(note_fts, rowid, body) VALUES ('delete', old.id, old.body);
    INSERT INTO note_fts(rowid, body) VALUES (new.id, new.body);
END;

CREATE TRIGGER document_fts_ai AFTER INSERT ON document BEGIN
    INSERT INTO document_fts(rowid, title, body) VALUES (new.id, new.title, new.body);
END;
CREATE TRIGGER document_fts_ad AFTER DELETE ON document BEGIN
    INSERT INTO document_fts(document_fts, rowid, title, body) VALUES ('delete', old.id, old.title, old.body);
END;
CREATE TRIGGER document_fts_au AFTER UPDATE OF title, body ON document BEGIN
    INSERT INTO document_fts(document_fts, rowid, title, body) VALUES ('delete', old.id, old.title, old.body);
    INSERT INTO document_fts(rowid, title, body) VALUES (new.id, new.title, new.body);
END;

INSERT INTO plan_fts(plan_fts) VALUES ('rebuild');
INSERT INTO note_fts(note_fts) VALUES ('rebuild');
INSERT INTO document_fts(document_fts) VALUES ('rebuild');

PRAGMA user_version = 12;
)sql";

constexpr char const V13[] = R"sql(
CREATE TABLE asset (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL DEFAULT 'other' CHECK (kind IN ('image','video','svg','audio','font','other')),
    title TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL,
    storage TEXT NOT NULL DEFAULT 'copy' CHECK (storage IN ('copy','link')),
    origin TEXT NOT NULL DEFAULT '',
    license TEXT NOT NULL DEFAULT '',
    author TEXT NOT NULL DEFAULT '',
    version INTEGER NOT NULL DEFAULT 1,
    replaces TEXT NOT NULL DEFAULT '',
    archived INTEGER NOT NULL DEFAULT 0 CHECK (archived IN (0,1)),
    pinned INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0,1)),
    hash TEXT NOT NULL DEFAULT '',
    bytes INTEGER NOT NULL DEFAULT 0,
    tags TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_asset_list ON asset(archived, kind, pinned DESC, updated_at DESC);
CREATE INDEX idx_asset_hash ON asset(hash) WHERE hash <> '';
CREATE INDEX idx_asset_replaces ON asset(replaces) WHERE replaces <> '';

PRAGMA user_version = 13;
)sql";

// Soft deletion. Each full-text index must hold exactly the live rows: a 'delete' handed values the index does not
// hold corrupts it, and a trashed row is no longer in the index. So the delete and update triggers of version 12
// are replaced by forms that act only on live rows; editing or purging a trashed row then leaves the index alone.
constexpr char const V14[] = R"sql(
ALTER TABLE plan ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE plan ADD COLUMN deleted_at INTEGER;
ALTER TABLE plan ADD COLUMN workspace_id TEXT NOT NULL DEFAULT '';
ALTER TABLE note ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE note ADD COLUMN deleted_at INTEGER;
ALTER TABLE note ADD COLUMN workspace_id TEXT NOT NULL DEFAULT '';
ALTER TABLE document ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE document ADD COLUMN deleted_at INTEGER;
ALTER TABLE document ADD COLUMN workspace_id TEXT NOT NULL DEFAULT '';

DROP TRIGGER plan_fts_ad;
DROP TRIGGER plan_fts_au;
CREATE TRIGGER plan_fts_ad AFTER DELETE ON plan WHEN old.deleted_at IS NULL BEGIN
    INSERT INTO plan_fts(plan_fts, rowid, title, note) VALUES ('delete', old.id, old.title, old.note);
END;
CREATE TRIGGER plan_fts_au AFTER UPDATE OF title, note ON plan
WHEN old.deleted_at IS NULL AND new.deleted_at IS NULL BEGIN
    INSERT INTO plan_fts(plan_fts, rowid, title, note) VALUES ('delete', old.id, old.title, old.note);
    INSERT INTO plan_fts(rowid, title, note) VALUES (new.id, new.title, new.note);
END;
CREATE TRIGGER plan_fts_softdel AFTER UPDATE OF deleted_at ON plan
WHEN old.deleted_at IS NULL AND new.deleted_at IS NOT NULL BEGIN
    INSERT INTO plan_fts(plan_fts, rowid, title, note) VALUES ('delete', old.id, old.title, old.note);
END;
CREATE TRIGGER plan_fts_undelete AFTER UPDATE OF deleted_at ON plan
WHEN old.deleted_at IS NOT NULL AND new.deleted_at IS NULL BEGIN
    INSERT INTO plan_fts(rowid, title, note) VALUES (new.id, new.title, new.note);
END;

DROP TRIGGER note_fts_ad;
DROP TRIGGER note_fts_au;
CREATE TRIGGER note_fts_ad AFTER DELETE ON note WHEN old.deleted_at IS NULL BEGIN
    INSERT INTO note_fts(note_fts, rowid, body) VALUES ('delete', old.id, old.body);
END;
CREATE TRIGGER note_fts_au AFTER UPDATE OF body ON note
WHEN old.deleted_at IS NULL AND new.deleted_at IS NULL BEGIN
    INSERT INTO note_fts(note_fts, rowid, body) VALUES ('delete', old.id, old.body);
    INSERT INTO note_fts(rowid, body) VALUES (new.id, new.body);
END;
CREATE TRIGGER note_fts_softdel AFTER UPDATE OF deleted_at ON note
WHEN old.deleted_at IS NULL AND new.deleted_at IS NOT NULL BEGIN
    INSERT INTO note_fts(note_fts, rowid, body) VALUES ('delete', old.id, old.body);
END;
CREATE TRIGGER note_fts_undelete AFTER UPDATE OF deleted_at ON note
WHEN old.deleted_at IS NOT NULL AND new.deleted_at IS NULL BEGIN
    INSERT INTO note_fts(rowid, body) VALUES (new.id, new.body);
END;

DROP TRIGGER document_fts_ad;
DROP TRIGGER document_fts_au;
CREATE TRIGGER document_fts_ad AFTER DELETE ON document WHEN old.deleted_at IS NULL BEGIN
    INSERT INTO document_fts(document_fts, rowid, title, body) VALUES ('delete', old.id, old.title, old.body);
END;
CREATE TRIGGER document_fts_au AFTER UPDATE OF title, body ON document
WHEN old.deleted_at IS NULL AND new.deleted_at IS NULL BEGIN
    INSERT INTO document_fts(document_fts, rowid, title, body) VALUES ('delete', old.id, old.title, old.body);
    INSERT INTO document_fts(rowid, title, body) VALUES (new.id, new.title, new.body);
END;
CREATE TRIGGER document_fts_softdel AFTER UPDATE OF deleted_at ON document
WHEN old.deleted_at IS NULL AND new.deleted_at IS NOT NULL BEGIN
    INSERT INTO document_fts(document_fts, rowid, title, body) VALUES ('delete', old.id, old.title, old.body);
END;
CREATE TRIGGER document_fts_undelete AFTER UPDATE OF deleted_at ON document
WHEN old.deleted_at IS NOT NULL AND new.deleted_at IS NULL BEGIN
    INSERT INTO document_fts(rowid, title, body) VALUES (new.id, new.title, new.body);
END;

PRAGMA user_version = 14;
)sql";

constexpr char const V15[] = R"sql(
CREATE TABLE project (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    summary TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active','paused','done','archived')),
    folder TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at INTEGER,
    workspace_id TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX ux_project_slug ON project(slug) WHERE deleted_at IS NULL;
CREATE INDEX idx_project_status ON project(status, updated_at DESC);

ALTER TABLE plan ADD COLUMN project_id INTEGER;
ALTER TABLE document ADD COLUMN project_id INTEGER;
CREATE INDEX idx_plan_project ON plan(project_id, status) WHERE project_id IS NOT NULL;
CREATE INDEX idx_document_project ON document(project_id, updated_at DESC) WHERE project_id IS NOT NULL;

PRAGMA user_version = 15;
)sql";

constexpr char const V16[] = R"sql(
CREATE TABLE learn_topic (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    glyph TEXT NOT NULL DEFAULT 'sparkles',
    summary TEXT NOT NULL DEFAULT '',
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at INTEGER
);
CREATE UNIQUE INDEX ux_learn_topic_name ON learn_topic(name) WHERE deleted_at IS NULL;
CREATE INDEX idx_learn_topic_order ON learn_topic(sort_order, id) WHERE deleted_at IS NULL;

CREATE TABLE learn_material (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    topic_id INTEGER NOT NULL,
    title TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'article' CHECK (kind IN ('video','audio','article','pdf','file')),
    source TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'new' CHECK (status IN ('new','doing','done')),
    progress_sec INTEGER NOT NULL DEFAULT 0,
    duration_sec INTEGER NOT NULL DEFAULT 0,
    transcript TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at INTEGER
);
CREATE INDEX idx_learn_material_topic ON learn_material(topic_id, updated_at DESC) WHERE deleted_at IS NULL;

CREATE TABLE learn_note (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    topic_id INTEGER NOT NULL,
    material_id INTEGER,
    kind TEXT NOT NULL DEFAULT 'note' CHECK (kind IN ('note','node')),
    parent_id INTEGER,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at INTEGER
);
CREATE INDEX idx_learn_note_material ON learn_note(material_id, updated_at DESC)
    WHERE material_id IS NOT NULL AND deleted_at IS NULL;
CREATE INDEX idx_learn_note_topic ON learn_note(topic_id, kind, sort_order) WHERE deleted_at IS NULL;

INSERT INTO learn_topic (uid, name, glyph, summary, sort_order, created_at, updated_at, rev) VALUES
    ('learn:ai', 'AI 与智能', 'sparkles', '模型、代理、工具链怎么用起来', 0, 0, 0, 1),
    ('learn:code', '编程', 'flow', '语言、框架、工程实践', 1, 0, 0, 1),
    ('learn:writing', '写作', 'note', '表达、结构、风格', 2, 0, 0, 1),
    ('learn:reading', '读书', 'doc', '怎么读、书摘、笔记法', 3, 0, 0, 1),
    ('learn:drawing', '绘画', 'image', '构成、色彩、工具', 4, 0, 0, 1),
    ('learn:money', '理财', 'grid', '记账、投资、风险', 5, 0, 0, 1),
    ('learn:language', '语言', 'globe', '词汇、听说、语法', 6, 0, 0, 1),
    ('learn:thinking', '思维方法', 'cpu', '决策、模型、复盘', 7, 0, 0, 1);

PRAGMA user_version = 16;
)sql";

// The credential store is not read here: a read at start-up could prompt for keychain access.
constexpr char const V17[] = R"sql(
ALTER TABLE ai_provider ADD COLUMN name TEXT NOT NULL DEFAULT '';
ALTER TABLE ai_provider ADD COLUMN is_active INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ai_provider ADD COLUMN has_key INTEGER NOT NULL DEFAULT 0;
UPDATE ai_provider SET name = model WHERE name = '';
UPDATE ai_provider SET is_active = 1 WHERE id = 'default';
UPDATE ai_provider SET has_key = 1 WHERE id = 'default';
CREATE UNIQUE INDEX idx_ai_provider_active ON ai_provider(is_active) WHERE is_active = 1;

PRAGMA user_version = 17;
)sql";

constexpr char const V18[] = R"sql(
ALTER TABLE metric_sample ADD COLUMN swap_total INTEGER;
ALTER TABLE metric_sample ADD COLUMN swap_used INTEGER;
ALTER TABLE metric_sample ADD COLUMN mem_pressure INTEGER;
ALTER TABLE metric_sample ADD COLUMN thermal INTEGER;
ALTER TABLE metric_sample ADD COLUMN net_rx INTEGER;
ALTER TABLE metric_sample ADD COLUMN net_tx INTEGER;
ALTER TABLE metric_hour ADD COLUMN mem_pressure_max INTEGER;
ALTER TABLE metric_hour ADD COLUMN thermal_max INTEGER;

PRAGMA user_version = 18;
)sql";

constexpr char const V19[] = R"sql(
ALTER TABLE mail_message ADD COLUMN body_html_raw TEXT;

PRAGMA user_version = 19;
)sql";

constexpr char const V20[] = R"sql(
CREATE TABLE workflow (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    cron TEXT NOT NULL DEFAULT '',
    preauth_until INTEGER,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    last_fired_key TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at INTEGER
);
CREATE INDEX idx_workflow_alive ON workflow(deleted_at, enabled);

CREATE TABLE workflow_step (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workflow_id INTEGER NOT NULL REFERENCES workflow(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    kind TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    config TEXT NOT NULL DEFAULT '{}',
    risk_level INTEGER NOT NULL DEFAULT 0 CHECK (risk_level BETWEEN 0 AND 4),
    max_retries INTEGER NOT NULL DEFAULT 0 CHECK (max_retries BETWEEN 0 AND 5),
    UNIQUE (workflow_id, position)
);

CREATE TABLE workflow_run (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workflow_id INTEGER NOT NULL REFERENCES workflow(id) ON DELETE CASCADE,
    trigger TEXT NOT NULL CHECK (trigger IN ('manual','cron','resume')),
    status TEXT NOT NULL CHECK (status IN ('running','awaiting_approval','succeeded','failed','cancelled')),
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    error TEXT
);
CREATE INDEX idx_run_recent ON workflow_run(started_at DESC);
CREATE INDEX idx_run_of ON workflow_run(workflow_id, started_at DESC);

CREATE TABLE workflow_run_step (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES workflow_run(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    kind TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    config TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL CHECK (status IN ('pending','running','succeeded','failed','awaiting_approval','skipped')),
    risk_level INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    input TEXT,
    output TEXT,
    error TEXT,
    approved_by TEXT,
    started_at INTEGER,
    finished_at INTEGER,
    elapsed_ms INTEGER,
    UNIQUE (run_id, position)
);
CREATE INDEX idx_run_step_of ON workflow_run_step(run_id, position);

PRAGMA user_version = 20;
)sql";

// Workflows become graphs. Existing ones were chains in position order, so each gets the edges of that chain and
// each old run step its upstream position.
constexpr char const V21[] = R"sql(
ALTER TABLE workflow_step ADD COLUMN x INTEGER NOT NULL DEFAULT -1;
ALTER TABLE workflow_step ADD COLUMN y INTEGER NOT NULL DEFAULT -1;

CREATE TABLE workflow_edge (
    workflow_id INTEGER NOT NULL REFERENCES workflow(id) ON DELETE CASCADE,
    from_position INTEGER NOT NULL,
    to_position INTEGER NOT NULL,
    PRIMARY KEY (workflow_id, to_position)
);
CREATE INDEX idx_edge_of ON workflow_edge(workflow_id, from_position);
INSERT INTO workflow_edge (workflow_id, from_position, to_position)
SELECT s.workflow_id, s.position, s.position + 1
FROM workflow_step s
WHERE EXISTS (SELECT 1 FROM workflow_step n WHERE n.workflow_id = s.workflow_id AND n.position = s.position + 1)
ORDER BY s.workflow_id, s.position;

ALTER TABLE workflow_run_step ADD COLUMN parent INTEGER;
UPDATE workflow_run_step SET parent = position - 1
WHERE EXISTS (SELECT 1 FROM workflow_run_step p
              WHERE p.run_id = workflow_run_step.run_id AND p.position = workflow_run_step.position - 1);

PRAGMA user_version = 21;
)sql";

constexpr char const V22[] = R"sql(
ALTER TABLE note ADD COLUMN title TEXT NOT NULL DEFAULT '';

PRAGMA user_version = 22;
)sql";

constexpr char const V23[] = R"sql(
ALTER TABLE workflow ADD COLUMN prompt TEXT NOT NULL DEFAULT '';

PRAGMA user_version = 23;
)sql";

constexpr char const V24[] = R"sql(
CREATE TABLE recent_file (
    path TEXT PRIMARY KEY,
    ts INTEGER NOT NULL,
    source TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_recent_file_ts ON recent_file(ts DESC);

PRAGMA user_version = 24;
)sql";

constexpr char const V25[] = R"sql(
ALTER TABLE agent_message ADD COLUMN reasoning TEXT;

PRAGMA user_version = 25;
)sql";

constexpr char const V26[] = R"sql(
CREATE TABLE agent_memory (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    body TEXT NOT NULL,
    dedupe TEXT NOT NULL UNIQUE,
    source TEXT NOT NULL DEFAULT 'agent' CHECK (source IN ('agent', 'user')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_agent_memory_recent ON agent_memory(updated_at DESC, id DESC);

PRAGMA user_version = 26;
)sql";

constexpr char const V27[] = R"sql(
CREATE TABLE mcp_server (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    transport TEXT NOT NULL CHECK (transport IN ('stdio', 'http')),
    command TEXT NOT NULL DEFAULT '',
    args TEXT NOT NULL DEFAULT '[]',
    env TEXT NOT NULL DEFAULT '{}',
    url TEXT NOT NULL DEFAULT '',
    headers TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 1,
    auto_approve INTEGER NOT NULL DEFAULT 0,
    tools TEXT NOT NULL DEFAULT '[]',
    last_ok INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT '',
    last_tried INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE INDEX idx_mcp_server_enabled ON mcp_server(enabled, created_at);

PRAGMA user_version = 27;
)sql";

// The protocol lives in its own column: widening the CHECK on connector.kind would mean rebuilding a table that
// many others reference.
constexpr char const V28[] = R"sql(
ALTER TABLE connector ADD COLUMN mail_backend TEXT NOT NULL DEFAULT 'imap';

CREATE TABLE mail_gmail_uid (
    connector_id TEXT NOT NULL,
    uid INTEGER NOT NULL,
    message_id TEXT NOT NULL,
    PRIMARY KEY (connector_id, uid)
);
CREATE UNIQUE INDEX ux_mail_gmail_uid_message ON mail_gmail_uid(connector_id, message_id);

PRAGMA user_version = 28;
)sql";

constexpr char const V29[] = R"sql(
CREATE TABLE asset_folder (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    parent_id INTEGER REFERENCES asset_folder(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL DEFAULT '' CHECK (kind IN ('','image','video','svg','audio','font','other')),
    system INTEGER NOT NULL DEFAULT 0 CHECK (system IN (0,1)),
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_folder_name ON asset_folder(ifnull(parent_id, -1), name);
CREATE INDEX idx_folder_parent ON asset_folder(parent_id, system DESC, sort_order, name);

ALTER TABLE asset ADD COLUMN folder_id INTEGER REFERENCES asset_folder(id);

INSERT INTO asset_folder (uid, parent_id, name, kind, system, sort_order, created_at, updated_at)
SELECT 'folder:kind:' || kind, NULL, kind, kind, 1, sort_order,
       CAST(strftime('%s', 'now') AS INTEGER) * 1000, CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM (SELECT 'image' AS kind, 1 AS sort_order
      UNION ALL SELECT 'video', 2
      UNION ALL SELECT 'svg', 3
      UNION ALL SELECT 'audio', 4
      UNION ALL SELECT 'font', 5
      UNION ALL SELECT 'other', 6)
ORDER BY sort_order;

UPDATE asset SET folder_id = (SELECT f.id FROM asset_folder f WHERE f.uid = 'folder:kind:' || asset.kind)
WHERE folder_id IS NULL;
CREATE INDEX idx_asset_folder_list ON asset(folder_id, archived, pinned DESC, updated_at DESC);

PRAGMA user_version = 29;
)sql";

// The library keeps only the six kind folders; files on disk are not touched.
constexpr char const V30[] = R"sql(
UPDATE asset SET folder_id = (SELECT f.id FROM asset_folder f WHERE f.uid = 'folder:kind:' || asset.kind)
WHERE folder_id IN (SELECT id FROM asset_folder WHERE system = 0);
DELETE FROM asset_folder WHERE system = 0;

PRAGMA user_version = 30;
)sql";

constexpr char const V31[] = R"sql(
ALTER TABLE workflow ADD COLUMN project_id INTEGER;
CREATE INDEX idx_workflow_project ON workflow(project_id, deleted_at);

PRAGMA user_version = 31;
)sql";

constexpr char const V32[] = R"sql(
ALTER TABLE agent_message ADD COLUMN images TEXT;

PRAGMA user_version = 32;
)sql";

// An early build made a mail_digest of another shape; repair_mail_digest replays this script up to its
// user_version line to replace it, so the script must stay a bare create.
constexpr char const V33[] = R"sql(
CREATE TABLE IF NOT EXISTS mail_digest (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    fingerprint TEXT NOT NULL,
    lang TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at INTEGER NOT NULL
);

PRAGMA user_version = 33;
)sql";

constexpr char const V34[] = R"sql(
UPDATE document SET folder = CASE folder
        WHEN '01-概览' THEN '01-立项'
        WHEN '02-计划' THEN '02-规划'
        WHEN '03-文档' THEN '03-执行'
        WHEN '04-素材' THEN '03-执行'
        WHEN '05-产出' THEN '04-交付'
    END
WHERE folder IN ('01-概览', '02-计划', '03-文档', '04-素材', '05-产出');

PRAGMA user_version = 34;
)sql";

// Amounts are integer cents: they are summed and compared with the budget again and again, and REAL sums drift.
constexpr char const V35[] = R"sql(
CREATE TABLE IF NOT EXISTS ledger_entry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id INTEGER NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('budget', 'expense', 'income')),
    amount_cents INTEGER NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    happened_on TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ledger_project ON ledger_entry(project_id, kind);

PRAGMA user_version = 35;
)sql";

// The two sample subscriptions are known by their address; the user may have renamed them. A config that is not
// valid JSON is simply not a sample (json_extract would fail the whole step on it).
constexpr char const V36[] = R"sql(
CREATE TEMP TABLE sample_feed_connector AS
SELECT id FROM connector
WHERE json_valid(config_json)
  AND json_extract(config_json, '$.url') IN ('https://samples.quillstrand.app/feeds/design.xml',
                                              'https://samples.quillstrand.app/feeds/product.xml');
DELETE FROM feed_entry WHERE connector_id IN (SELECT id FROM sample_feed_connector);
DELETE FROM item WHERE connector_id IN (SELECT id FROM sample_feed_connector);
DELETE FROM feed_state WHERE connector_id IN (SELECT id FROM sample_feed_connector);
DELETE FROM connector WHERE id IN (SELECT id FROM sample_feed_connector);
DROP TABLE temp.sample_feed_connector;

PRAGMA user_version = 36;
)sql";

constexpr char const V37[] = R"sql(
DELETE FROM project
WHERE name IN ('示例 · 周末露营清单', '示例 · 读书计划', 'Sample · Weekend Camping', 'Sample · Weekly Reading');

PRAGMA user_version = 37;
)sql";

// What the removed sample projects seeded, matched by exact title and only where no live owner remains.
constexpr char const V38[] = R"sql(
CREATE TEMP TABLE sample_plan AS
SELECT id, uid FROM plan
WHERE deleted_at IS NULL
  AND (project_id IS NULL OR project_id NOT IN (SELECT id FROM project))
  AND title IN ('列装备清单', '比价采购', '打包出发', '读完《深度工作》前两章', '整理本周划线和问题',
                '排好 5 本书的顺序', 'List every piece of gear', 'Compare prices', 'Load the car',
                'Finish the first two chapters', 'Collect this week''s highlights', 'Order the five books');
DELETE FROM plan_event WHERE plan_uid IN (SELECT uid FROM sample_plan);
DELETE FROM plan WHERE id IN (SELECT id FROM sample_plan);
DROP TABLE temp.sample_plan;

DELETE FROM document
WHERE deleted_at IS NULL
  AND (project_id IS NULL OR project_id NOT IN (SELECT id FROM project))
  AND title IN ('周末露营', '装备与采购', '花费记账', '回来检查', '结算与复盘', '读书计划', '每周节奏',
                '《深度工作》第 1 周', '装备清单', '笔记 · 深度工作（第 1 周）', 'Weekend Camping', 'Packing order',
                'Spending log', 'Back home check', 'Settlement and review', 'Weekly Reading', 'Week by week',
                'Deep Work, week 1');

DELETE FROM workflow
WHERE deleted_at IS NULL
  AND (project_id IS NULL OR project_id NOT IN (SELECT id FROM project))
  AND name IN ('露营准备流程', '每周读书回顾', 'Camping prep', 'Weekly review');

PRAGMA user_version = 38;
)sql";

constexpr char const V39[] = R"sql(
CREATE TABLE book (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL DEFAULT '',
    author TEXT NOT NULL DEFAULT '',
    format TEXT NOT NULL DEFAULT 'epub',
    path TEXT NOT NULL,
    chars INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at INTEGER
);
CREATE INDEX idx_book_live ON book(deleted_at, created_at DESC);

CREATE TABLE book_chapter (
    book_id TEXT NOT NULL,
    idx INTEGER NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    chars INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (book_id, idx)
);

CREATE TABLE reading_progress (
    book_id TEXT PRIMARY KEY,
    chapter INTEGER NOT NULL DEFAULT 0,
    char_off INTEGER NOT NULL DEFAULT 0,
    percent REAL NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL
);

CREATE TABLE quote (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    chapter INTEGER NOT NULL DEFAULT 0,
    char_start INTEGER NOT NULL DEFAULT 0,
    char_end INTEGER NOT NULL DEFAULT 0,
    text TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    color TEXT NOT NULL DEFAULT 'yellow',
    created_at INTEGER NOT NULL,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at INTEGER
);
CREATE INDEX idx_quote_book ON quote(book_id, deleted_at, created_at DESC);

CREATE TABLE reading_session (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    book_id TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    seconds INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_reading_session_book ON reading_session(book_id, started_at DESC);

PRAGMA user_version = 39;
)sql";

// A CHECK cannot be altered, so workflow_run is rebuilt. The runner switches foreign keys off around this step:
// with them on, dropping the old table would delete every workflow_run_step row through its cascade. The
// AUTOINCREMENT counter is carried over so a run id is never handed out twice.
constexpr char const V40[] = R"sql(
ALTER TABLE workflow ADD COLUMN trigger_kind TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE workflow ADD COLUMN launch_mode TEXT NOT NULL DEFAULT 'once_per_day';
ALTER TABLE workflow ADD COLUMN last_fired_day TEXT NOT NULL DEFAULT '';
UPDATE workflow SET trigger_kind = CASE WHEN cron <> '' THEN 'schedule' ELSE 'manual' END;
CREATE INDEX idx_workflow_trigger ON workflow(trigger_kind, deleted_at, enabled);

CREATE TABLE workflow_run_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workflow_id INTEGER NOT NULL REFERENCES workflow(id) ON DELETE CASCADE,
    trigger TEXT NOT NULL CHECK (trigger IN ('manual','cron','catchup','launch','date_change','resume')),
    status TEXT NOT NULL CHECK (status IN ('running','awaiting_approval','succeeded','failed','cancelled')),
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    error TEXT
);
INSERT INTO workflow_run_new (id, workflow_id, trigger, status, started_at, finished_at, error)
SELECT id, workflow_id, trigger, status, started_at, finished_at, error FROM workflow_run ORDER BY id;
DELETE FROM sqlite_sequence WHERE name = 'workflow_run_new';
INSERT INTO sqlite_sequence (name, seq)
SELECT 'workflow_run_new', seq FROM sqlite_sequence WHERE name = 'workflow_run';
DROP TABLE workflow_run;
ALTER TABLE workflow_run_new RENAME TO workflow_run;
CREATE INDEX idx_workflow_run_started ON workflow_run(started_at);
CREATE INDEX idx_workflow_run_open ON workflow_run(workflow_id, status);

PRAGMA user_version = 40;
)sql";

// The sync merges entry by entry and needs an identity both devices know; old rows get one before the unique index
// exists, or they would be taken for new entries and doubled.
constexpr char const V41[] = R"sql(
ALTER TABLE ledger_entry ADD COLUMN uid TEXT;
ALTER TABLE ledger_entry ADD COLUMN rev INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ledger_entry ADD COLUMN deleted_at INTEGER;
UPDATE ledger_entry SET uid = lower(hex(randomblob(16))) WHERE uid IS NULL OR uid = '';
CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_entry_uid ON ledger_entry(uid);

PRAGMA user_version = 41;
)sql";

constexpr char const V42[] = R"sql(
CREATE TABLE mail_deleted (
    address TEXT NOT NULL,
    host TEXT NOT NULL,
    deleted_at INTEGER NOT NULL,
    PRIMARY KEY (address, host)
);

PRAGMA user_version = 42;
)sql";

constexpr char const V43[] = R"sql(
ALTER TABLE mail_deleted ADD COLUMN alive_at INTEGER NOT NULL DEFAULT 0;

PRAGMA user_version = 43;
)sql";

constexpr char const V44[] = R"sql(
CREATE TABLE IF NOT EXISTS ai_deleted (
    kind TEXT NOT NULL,
    base_url TEXT NOT NULL,
    model TEXT NOT NULL,
    deleted_at INTEGER NOT NULL,
    alive_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (kind, base_url, model)
);

PRAGMA user_version = 44;
)sql";

constexpr char const V45[] = R"sql(
CREATE TABLE IF NOT EXISTS finance_entry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL CHECK (kind IN ('expense', 'income')),
    amount_cents INTEGER NOT NULL CHECK (amount_cents > 0),
    category TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    happened_on TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    rev INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_finance_day ON finance_entry(happened_on, id);
CREATE INDEX IF NOT EXISTS idx_finance_uid ON finance_entry(uid);

PRAGMA user_version = 45;
)sql";

// The daily ledger takes over every entry of its first form, removed ones included, under the same uid on every
// device; the category becomes the label and the note is dropped.
constexpr char const V46[] = R"sql(
CREATE TABLE IF NOT EXISTS daily_ledger_entry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL DEFAULT 'expense' CHECK (kind IN ('expense', 'income')),
    amount_cents INTEGER NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    happened_on TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_daily_ledger_uid ON daily_ledger_entry(uid);
CREATE INDEX IF NOT EXISTS idx_daily_ledger_day ON daily_ledger_entry(happened_on) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_daily_ledger_alive ON daily_ledger_entry(kind) WHERE deleted_at IS NULL;

INSERT OR IGNORE INTO daily_ledger_entry
    (uid, kind, amount_cents, label, happened_on, created_at, updated_at, rev, deleted_at)
SELECT CASE WHEN uid LIKE 'daily:%' THEN uid ELSE 'daily:' || uid END,
       kind, amount_cents, category, happened_on, created_at, updated_at, rev, deleted_at
FROM finance_entry
ORDER BY id;

PRAGMA user_version = 46;
)sql";

constexpr char const V47[] = R"sql(
ALTER TABLE book_chapter ADD COLUMN text TEXT NOT NULL DEFAULT '';

PRAGMA user_version = 47;
)sql";

constexpr char const V48[] = R"sql(
CREATE TABLE IF NOT EXISTS writing_book (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    chars INTEGER NOT NULL DEFAULT 0,
    rev INTEGER NOT NULL DEFAULT 1,
    outline TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_writing_book_updated ON writing_book(updated_at DESC);

CREATE TABLE IF NOT EXISTS writing_entry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    book_id INTEGER NOT NULL,
    kind TEXT NOT NULL DEFAULT 'person',
    name TEXT NOT NULL DEFAULT '',
    role TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    sort INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_writing_entry_book ON writing_entry(book_id, kind, sort, id);

CREATE TABLE IF NOT EXISTS writing_snapshot (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    book_id INTEGER NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    outline TEXT NOT NULL DEFAULT '',
    chars INTEGER NOT NULL DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'auto',
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_writing_snapshot_book ON writing_snapshot(book_id, created_at DESC, id DESC);

PRAGMA user_version = 48;
)sql";

constexpr char const V49[] = R"sql(
ALTER TABLE book ADD COLUMN source_path TEXT NOT NULL DEFAULT '';
ALTER TABLE book ADD COLUMN digest TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_book_digest ON book(digest);

PRAGMA user_version = 49;
)sql";

constexpr char const V50[] = R"sql(
ALTER TABLE book ADD COLUMN skin_path TEXT NOT NULL DEFAULT '';

PRAGMA user_version = 50;
)sql";

// The current-mail view without a window over every message: a row is current unless another current row of its
// folder with the same Message-ID ranks before it (the migration's target generation first, then the lower item
// id), which an index answers per row; lists newest first walk their own index and stop at their limit.
constexpr char const V51[] = R"sql(
DROP VIEW v_current_mail;
CREATE VIEW v_current_mail AS
SELECT m.item_id, m.connector_id, m.mailbox, m.uid_validity, m.imap_uid
  FROM mail_message m
  JOIN mail_mailbox b ON b.connector_id = m.connector_id AND b.mailbox = m.mailbox
 WHERE m.is_stale = 0
   AND m.uid_validity IN (b.uid_validity, b.rescan_from_uid_validity, b.rescan_to_uid_validity)
   AND (m.message_id_norm IS NULL OR NOT EXISTS (
        SELECT 1 FROM mail_message o
         WHERE o.connector_id = m.connector_id AND o.mailbox = m.mailbox
           AND o.message_id_norm = m.message_id_norm AND o.item_id <> m.item_id AND o.is_stale = 0
           AND o.uid_validity IN (b.uid_validity, b.rescan_from_uid_validity, b.rescan_to_uid_validity)
           AND (COALESCE(o.uid_validity = b.rescan_to_uid_validity, 0), -o.item_id)
               > (COALESCE(m.uid_validity = b.rescan_to_uid_validity, 0), -m.item_id)));
CREATE INDEX idx_item_recent ON item(occurred_at DESC, id DESC);

PRAGMA user_version = 51;
)sql";

// The asset lists show pinned assets first, then the newest created, then the highest id: with an index in that
// order (and one per kind for the kind filter) a list walks it and stops at its limit instead of sorting every row.
constexpr char const V52[] = R"sql(
CREATE INDEX idx_asset_order ON asset(pinned DESC, created_at DESC, id DESC);
CREATE INDEX idx_asset_kind_order ON asset(kind, pinned DESC, created_at DESC, id DESC);

PRAGMA user_version = 52;
)sql";

// Counting the current unread mail must not look for a twin of every message: almost every message has none. A row
// is marked when another row of its folder has (or had) the same Message-ID; the triggers mark every row of such a
// Message-ID the moment a second one arrives, and nothing unmarks (a marked row without a twin only costs the
// look-up the view made for every row before). The view looks for a better twin of marked rows only, in an index
// that holds every column of that look-up.
constexpr char const V53[] = R"sql(
ALTER TABLE mail_message ADD COLUMN message_id_shared INTEGER NOT NULL DEFAULT 0 CHECK (message_id_shared IN (0,1));
DROP INDEX idx_mail_weak_dedup;
CREATE INDEX idx_mail_weak_dedup ON mail_message(connector_id, mailbox, message_id_norm, is_stale, uid_validity);
UPDATE mail_message SET message_id_shared = 1
 WHERE message_id_norm IS NOT NULL AND EXISTS (
       SELECT 1 FROM mail_message o
        WHERE o.connector_id = mail_message.connector_id AND o.mailbox = mail_message.mailbox
          AND o.message_id_norm = mail_message.message_id_norm AND o.item_id <> mail_message.item_id);

CREATE TRIGGER trg_mail_shared_ins
AFTER INSERT ON mail_message
FOR EACH ROW WHEN new.message_id_norm IS NOT NULL AND EXISTS (
    SELECT 1 FROM mail_message o
     WHERE o.connector_id = new.connector_id AND o.mailbox = new.mailbox
       AND o.message_id_norm = new.message_id_norm AND o.item_id <> new.item_id)
BEGIN
    UPDATE mail_message SET message_id_shared = 1
     WHERE connector_id = new.connector_id AND mailbox = new.mailbox AND message_id_norm = new.message_id_norm
       AND message_id_shared = 0;
END;

CREATE TRIGGER trg_mail_shared_upd
AFTER UPDATE OF connector_id, mailbox, message_id_norm ON mail_message
FOR EACH ROW WHEN new.message_id_norm IS NOT NULL AND EXISTS (
    SELECT 1 FROM mail_message o
     WHERE o.connector_id = new.connector_id AND o.mailbox = new.mailbox
       AND o.message_id_norm = new.message_id_norm AND o.item_id <> new.item_id)
BEGIN
    UPDATE mail_message SET message_id_shared = 1
     WHERE connector_id = new.connector_id AND mailbox = new.mailbox AND message_id_norm = new.message_id_norm
       AND message_id_shared = 0;
END;

-- The unread items of one account, and nothing else: an account's count walks its own unread rows.
CREATE INDEX idx_item_unread_connector ON item(connector_id, is_read) WHERE is_read = 0;

DROP VIEW v_current_mail;
CREATE VIEW v_current_mail AS
SELECT m.item_id, m.connector_id, m.mailbox, m.uid_validity, m.imap_uid
  FROM mail_message m
  JOIN mail_mailbox b ON b.connector_id = m.connector_id AND b.mailbox = m.mailbox
 WHERE m.is_stale = 0
   AND m.uid_validity IN (b.uid_validity, b.rescan_from_uid_validity, b.rescan_to_uid_validity)
   AND (m.message_id_shared = 0 OR m.message_id_norm IS NULL OR NOT EXISTS (
        SELECT 1 FROM mail_message o
         WHERE o.connector_id = m.connector_id AND o.mailbox = m.mailbox
           AND o.message_id_norm = m.message_id_norm AND o.item_id <> m.item_id AND +o.is_stale = 0
           AND +o.uid_validity IN (b.uid_validity, b.rescan_from_uid_validity, b.rescan_to_uid_validity)
           AND (COALESCE(o.uid_validity = b.rescan_to_uid_validity, 0), -o.item_id)
               > (COALESCE(m.uid_validity = b.rescan_to_uid_validity, 0), -m.item_id)));

PRAGMA user_version = 53;
)sql";

constexpr MigrationScript SCRIPTS[] = {
    { 1, V1 },
    { 2, V2 },
    { 3, V3 },
    { 4, V4 },
    { 5, V5, { "ai_item_result" } },
    { 6, V6 },
    { 7, V7 },
    { 8, V8 },
    { 9, V9 },
    { 10, V10 },
    { 11, V11 },
    { 12, V12 },
    { 13, V13 },
    { 14, V14 },
    { 15, V15 },
    { 16, V16 },
    { 17, V17 },
    { 18, V18 },
    { 19, V19 },
    { 20, V20 },
    { 21, V21 },
    { 22, V22 },
    { 23, V23 },
    { 24, V24 },
    { 25, V25 },
    { 26, V26 },
    { 27, V27 },
    { 28, V28 },
    { 29, V29 },
    { 30, V30 },
    { 31, V31 },
    { 32, V32 },
    { 33, V33 },
    { 34, V34 },
    { 35, V35 },
    { 36, V36 },
    { 37, V37 },
    { 38, V38 },
    { 39, V39 },
    { 40, V40, { "workflow_run", "workflow_run_step" } },
    { 41, V41 },
    { 42, V42 },
    { 43, V43 },
    { 44, V44 },
    { 45, V45 },
    { 46, V46 },
    { 47, V47 },
    { 48, V48 },
    { 49, V49 },
    { 50, V50 },
    { 51, V51 },
    { 52, V52 },
    { 53, V53 },
};

static_assert(std::size(SCRIPTS) == SCHEMA_VERSION);

} // namespace

constinit std::span<MigrationScript const> const MIGRATIONS = SCRIPTS;

} // namespace Quill
