-- brondel.db: the server's users and its listen address.
--
-- Quenrig only reads this file (it opens it read-only from its working directory and never
-- creates it). It is prepared and maintained with quenrig-admin(1), which creates it from
-- this schema ("quenrig-admin init ADDRESS PORT", mode 600 from the start) and stores keys
-- as password hashes; for those who prefer SQL, the sqlite3 tool works too, e.g.
--   (umask 077 && sqlite3 brondel.db < schema.sql)
-- Keep the default rollback journal: in WAL mode even a read-only reader leaves -wal and
-- -shm files next to the database.
--
-- The server finds every column by its exact name, letter case included: a column spelled
-- "Clave" instead of "clave" makes every login fail. Further columns are ignored.
-- The server follows the file at this path: a database replaced by a rename or a copy, or
-- changed in place, is read from the next login on, without a restart.
-- Lengths are in bytes of UTF-8 text; a stored value that does not fit the server's buffers
-- is refused at lookup (the user cannot log in), so the checks below reject it here first.

-- One row per user.
CREATE TABLE clients_brondel (
  -- Login name, compared byte for byte with the name the client sends (letter case counts).
  -- At most 31 bytes: the client's name field holds no more.
  name      TEXT    NOT NULL UNIQUE
                    CHECK (length(CAST(name AS BLOB)) BETWEEN 1 AND 31),
  -- The user's number, carried in the login record (NULL reads as -1).
  id        INTEGER,
  -- The user's permission value, carried in the login record (NULL reads as 0).
  permisos  INTEGER NOT NULL DEFAULT 0,
  -- The user's key, compared exactly (byte for byte, letter case counts) with the key the
  -- client sends. At most 31 bytes. Never empty: an empty key would let anyone who knows the
  -- name log in with an empty key.
  clave     TEXT    NOT NULL
                    CHECK (length(CAST(clave AS BLOB)) BETWEEN 1 AND 31),
  -- The user's root directory on the server: an absolute path that ends with a path
  -- separator (e.g. 'D:\files\ana\' or '/srv/files/ana/'). The paths the client asks for are
  -- appended to it as they stand, with no separator in between. At most 259 bytes.
  path_raid TEXT    NOT NULL
                    CHECK (length(CAST(path_raid AS BLOB)) BETWEEN 2 AND 259
                           AND substr(path_raid, -1) IN ('/', '\')),
  -- Optional (quenrig-admin adds it to an older database with ALTER TABLE): the user's key
  -- as a password hash, "$pbkdf2-sha256$<iterations>$<salt>$<hash>" (PBKDF2-HMAC-SHA256,
  -- salt and hash in base64 without padding). When it holds a hash, the key the client
  -- sends is checked against it and clave is not used; quenrig-admin then fills clave with a
  -- random value nobody knows, so that a server that does not know this column lets nobody
  -- in as that user. NULL or empty: clave is the key, compared as given. Any other text
  -- here is refused at lookup (the user cannot log in).
  clave_hash TEXT   CHECK (clave_hash IS NULL OR clave_hash = ''
                           OR (substr(clave_hash, 1, 15) = '$pbkdf2-sha256$'
                               AND length(CAST(clave_hash AS BLOB)) <= 255))
);

-- The server's listen address: exactly one row (with several, the last one read is used;
-- with none the server does not listen).
CREATE TABLE conf_brondel (
  -- Address to listen on, as text: an IPv4 or IPv6 literal, a host name, or '0.0.0.0' ('::')
  -- for every address. At most 127 bytes; an empty address is refused at start.
  ip   TEXT    NOT NULL CHECK (length(CAST(ip AS BLOB)) <= 127),
  -- TCP port to listen on.
  port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 65535),
  -- Optional settings: a database without these columns, or with NULL in them, keeps the
  -- default; a value below 1 is refused at start (logged) and the default kept.
  -- Connections served at once (default 1024; lowered at start to what the process's
  -- open-file limit carries, five descriptors per connection and 64 for the process).
  max_conexiones     INTEGER CHECK (max_conexiones IS NULL OR max_conexiones >= 1),
  -- Connections at once from one peer address (default 64); one over it is closed at once.
  max_por_direccion  INTEGER CHECK (max_por_direccion IS NULL OR max_por_direccion >= 1),
  -- Seconds a connection may take to log in, whatever it sends meanwhile (default 60).
  plazo_presentacion INTEGER CHECK (plazo_presentacion IS NULL OR plazo_presentacion >= 1),
  -- Seconds a login's lookup in this file may take (default 3): a file locked by another
  -- program is waited for until then, and the login is then refused as one the user store
  -- could not check (a client that asked for it is told to try again later).
  usuarios_plazo     INTEGER CHECK (usuarios_plazo IS NULL OR usuarios_plazo >= 1),
  -- A download that makes no progress for 90 seconds (the stall limit, fixed) is cut. So is
  -- one whose client takes fewer than velocidad_minima bytes per second (default 1024),
  -- averaged over each ventana_velocidad seconds (default 60), however little it reads.
  velocidad_minima   INTEGER CHECK (velocidad_minima IS NULL OR velocidad_minima >= 1),
  ventana_velocidad  INTEGER CHECK (ventana_velocidad IS NULL OR ventana_velocidad >= 1),
  -- MiB that the buffers of all downloads together may hold (default 256; a file of up to
  -- 64 KiB needs none, a longer one about 2 MiB). A download that does not fit waits up to
  -- 30 seconds for others to end, then is refused (the client sees it cancelled). A
  -- directory's listing counts there too while it is sent; one that does not fit is refused
  -- at once, as a listing that failed.
  memoria_descargas  INTEGER CHECK (memoria_descargas IS NULL OR memoria_descargas >= 1),
  -- MiB of resume prefixes that one connection may read per minute to check them (default
  -- 1024): a resume asked for once that much was read within the minute is refused (the
  -- client sees the file refused), whatever its size, so one request can still check a
  -- longer prefix.
  prefijos_por_minuto INTEGER CHECK (prefijos_por_minuto IS NULL OR prefijos_por_minuto >= 1),
  -- The digests of the files served, kept so that a file served again is sent straight
  -- from the system's cache and not read to digest it: at most resumenes_entradas files
  -- (default 65536) in at most resumenes_memoria MiB (default 16; 128 bytes per file).
  resumenes_entradas INTEGER CHECK (resumenes_entradas IS NULL OR resumenes_entradas >= 1),
  resumenes_memoria  INTEGER CHECK (resumenes_memoria IS NULL OR resumenes_memoria >= 1),
  -- The TCP balancers in front of the server (HAProxy with send-proxy or send-proxy-v2):
  -- IPv4 or IPv6 literals (no names, no networks) separated by commas or spaces, e.g.
  -- '10.0.0.2, 10.0.0.3' (default NULL: none). A connection from a listed address must
  -- begin with a PROXY header (version 1 or 2), or it is closed; the client the header names
  -- is then the one the log lines and max_por_direccion count. A header that names no
  -- client, or names the balancer's own connection (the balancer's health checks with
  -- check-send-proxy), is served without a log line; their number is logged every 5
  -- minutes. From any other address a header is never honoured: the connection is closed
  -- as one sending an oversized package. A list with an entry that is no address literal
  -- is refused at start (logged) and none is trusted. Read once, when the server starts.
  proxies_confiables TEXT,
  -- 1 (default): the protocol's extensions (several files per request, resuming a broken
  -- download, a tree's listings in one answer) are granted to the clients that ask for them in their probe; 0: the plain
  -- conversation only, as from a server without them. Read once, when the server starts.
  extensiones        INTEGER CHECK (extensiones IS NULL OR extensiones IN (0, 1)),
  -- Users in PostgreSQL instead of clients_brondel (schema-postgresql.sql): a libpq
  -- connection string, e.g. 'host=10.0.0.5 port=5432 dbname=brondel user=quenrig'. The
  -- password goes into a libpq passfile (~/.pgpass of the server's account, or passfile=
  -- in the string), never here: a string with a password is refused at start. NULL or empty:
  -- the users are the ones of clients_brondel. A server built without PostgreSQL refuses
  -- to start when it is set. At most 4096 bytes.
  usuarios_pg        TEXT CHECK (usuarios_pg IS NULL OR length(CAST(usuarios_pg AS BLOB)) <= 4096),
  -- Connections to PostgreSQL shared by all logins (default 4).
  usuarios_pg_conexiones INTEGER CHECK (usuarios_pg_conexiones IS NULL OR usuarios_pg_conexiones >= 1),
  -- Seconds a login's lookup in PostgreSQL may take, waits included (default 3); past that
  -- the login is refused as with the database down.
  usuarios_pg_plazo  INTEGER CHECK (usuarios_pg_plazo IS NULL OR usuarios_pg_plazo >= 1),
  -- Encryption (TLS, negotiated in the probe): the PEM certificate chain and its private
  -- key, as paths ('quenrig-admin tls-init NAME...' makes both and sets them). With both
  -- set, clients that ask get an encrypted connection; NULL or empty: none. The key file
  -- must be readable by the server's account alone, or the server does not start. Read
  -- once, when the server starts.
  tls_certificado    TEXT,
  tls_clave          TEXT,
  -- 1: a login on a connection that is not encrypted is refused (the probe is still
  -- answered in clear, for health checks); 0 (default): allowed.
  tls_obligatorio    INTEGER CHECK (tls_obligatorio IS NULL OR tls_obligatorio IN (0, 1))
);
