-- The users in PostgreSQL, for servers whose brondel.db names a connection string in
-- conf_brondel.usuarios_pg (docs/SCALING.md). Same columns as clients_brondel of
-- schema.sql; brondel.db keeps the listen address and the limits.
--
-- Run once, as the database's owner, in the database the servers use, e.g.
--   createdb brondel && psql -d brondel -f schema-postgresql.sql
--   psql -d brondel -c '\password quenrig'
-- The servers log in as the role quenrig, which may only read this one table. Its password
-- goes into a libpq passfile of the user the servers run as (mode 0600), never into the
-- connection string:
--   host:port:brondel:quenrig:<password>
--
-- Quenrig reads name, id, permisos, clave and path_raid of the row whose name matches, at
-- every login: a key changed or a row deleted counts from the next login, on every server.

CREATE TABLE clients_brondel (
  -- Login name, compared byte for byte with the name the client sends. At most 31 bytes.
  name      text    NOT NULL UNIQUE
                    CHECK (octet_length(name) BETWEEN 1 AND 31),
  -- The user's number, carried in the login record (NULL reads as -1).
  id        integer,
  -- The user's permission value, carried in the login record (NULL reads as 0).
  permisos  integer NOT NULL DEFAULT 0,
  -- The stored key: compared exactly with the key the client sends, or, when it is a
  -- password hash text ("$pbkdf2-sha256$...", as "quenrig-admin hash" prints one), checked
  -- against it. At most 255 bytes.
  clave     text    NOT NULL
                    CHECK (octet_length(clave) BETWEEN 1 AND 255),
  -- The user's root directory on the server, ending with a path separator
  -- (e.g. '/srv/files/ana/'), on storage every server mounts at the same path.
  path_raid text    NOT NULL
                    CHECK (octet_length(path_raid) BETWEEN 2 AND 259
                           AND right(path_raid, 1) IN ('/', '\'))
);

-- The servers' role: logs in, reads clients_brondel, nothing else.
CREATE ROLE quenrig LOGIN;
REVOKE ALL ON clients_brondel FROM PUBLIC;
GRANT SELECT ON clients_brondel TO quenrig;
