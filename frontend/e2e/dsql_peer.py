"""Lays a saved DSQL connection into the store of a window under test, the
way the back end's own checks do: the test server's CA kept as the cluster's
custom CA, a manually added cluster whose network asks for full
verification against that CA only, and one connection of the profile "dev"
logging in as ROLE. The test endpoint table then sends the dial to the
test server on the loopback address.

    python3 dsql_peer.py seed <store folder> <CA file> <cluster ARN> <role> <connection id>

`connection` lays only a manually added cluster of the profile and one
connection to it, on the cluster's default network (public route, the
system's trust store): for windows that never reach a server.

    python3 dsql_peer.py connection <store folder> <cluster ARN> <profile> <role> <connection id>
"""

import hashlib
import os
import sqlite3
import sys


def seed(data, ca_file, arn, role, connection_id):
    with open(ca_file, "rb") as f:
        ca = f.read()
    digest = hashlib.sha256(ca).hexdigest()
    os.makedirs(os.path.join(data, "dsql-ca"), exist_ok=True)
    with open(os.path.join(data, "dsql-ca", f"{digest}.pem"), "wb") as f:
        f.write(ca)
    db = sqlite3.connect(os.path.join(data, "corvabel.db"), timeout=30)
    identifier = arn.rsplit("/", 1)[-1]
    db.execute(
        "INSERT INTO dsql_cluster (id, arn, identifier, profile, account_id, region, endpoint, source, discovered_at) "
        "VALUES ('e2e-cluster', ?, ?, 'dev', '123456789012', 'us-east-1', 'localhost', 'manual', "
        "'2026-01-01T00:00:00+00:00')",
        (arn, identifier),
    )
    db.execute(
        "INSERT INTO dsql_cluster_network (cluster_arn, route, token_host, tls_level, trust_mode, custom_ca_sha256) "
        "VALUES (?, 'public', 'serviceHost', 'verifyFull', 'customCaOnly', ?)",
        (arn, digest),
    )
    db.execute(
        "INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
        "VALUES (?, 'dev', ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')",
        (connection_id, arn, role),
    )
    db.commit()
    db.close()


def connection(data, arn, profile, role, connection_id):
    db = sqlite3.connect(os.path.join(data, "corvabel.db"), timeout=30)
    identifier = arn.rsplit("/", 1)[-1]
    region = arn.split(":")[3]
    db.execute(
        "INSERT INTO dsql_cluster (id, arn, identifier, profile, account_id, region, endpoint, source, discovered_at) "
        "VALUES (?, ?, ?, ?, '123456789012', ?, NULL, 'manual', '2026-01-01T00:00:00+00:00')",
        (f"cluster-{connection_id}", arn, identifier, profile, region),
    )
    db.execute(
        "INSERT INTO dsql_connection (id, profile_name, cluster_arn, role, title_colour, created_at) "
        "VALUES (?, ?, ?, ?, 'neutral', '2026-01-01T00:00:00+00:00')",
        (connection_id, profile, arn, role),
    )
    db.commit()
    db.close()


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "seed":
        seed(*sys.argv[2:])
    elif len(sys.argv) == 7 and sys.argv[1] == "connection":
        connection(*sys.argv[2:])
    else:
        sys.exit(__doc__)
