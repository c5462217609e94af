#!/usr/bin/env python3
"""Writes the release's software bill of materials, an SPDX 2.3 JSON document: each artifact
(standalone tarball, Debian package) with its SHA-256, and every Debian package whose static
library it carries (the list packaging/embedded.cmake wrote for it), with its version, licence,
source package and where Debian keeps that source. The same inputs give the same bytes: the
creation time is $SOURCE_DATE_EPOCH and the namespace is made from the artifacts' digests.

  packaging/sbom.py --version VERSION --epoch SECONDS --out FILE ARTIFACT=COMPONENTS.tsv...
"""
import argparse
import datetime
import hashlib
import json
import pathlib
import re
import sys
import urllib.parse
import uuid

PROJECT = "tarmesh-create-remote"
SUPPLIER = "Organization: tarmesh-create-remote developers"
# The licence each embedded component is distributed under, as an SPDX expression (from the
# Debian copyright file that the standalone tarball carries beside it).
LICENCES = {
    "OpenSSL": "Apache-2.0",
    "zlib": "Zlib",
    "c-ares": "MIT",
    "glibc": "LGPL-2.1-or-later",
    "libstdc++": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libgcc": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
# The columns of a components list (packaging/embedded.cmake).
COLUMNS = ["component", "package", "version", "architecture", "source", "source_version", "copyright", "licence_file"]


def spdx_id(*parts):
    """An SPDX element identifier: letters, digits, "." and "-" only."""
    return "SPDXRef-" + "-".join(re.sub(r"[^A-Za-z0-9.]+", "-", part) for part in parts)


def read_components(path):
    """The rows of a components list; an empty file is a program that embeds nothing."""
    rows = []
    for number, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        fields = line.split("\t")
        if len(fields) != len(COLUMNS):
            sys.exit(f"sbom: {path}:{number}: {len(fields)} fields, not {len(COLUMNS)}")
        rows.append(dict(zip(COLUMNS, fields)))
    return rows


def distribution():
    """The Debian release the packages come from, as a package URL names it (debian-12)."""
    fields = dict(line.split("=", 1) for line in pathlib.Path("/etc/os-release").read_text().splitlines()
                  if "=" in line)
    return f"{fields.get('ID', 'debian').strip(chr(34))}-{fields.get('VERSION_ID', '').strip(chr(34))}"


def debian_package(row, distro):
    name = row["package"].split(":")[0]
    quoted = urllib.parse.quote  # a package URL's name and version are percent-encoded
    return {
        "name": name,
        "SPDXID": spdx_id("deb", name, row["architecture"]),
        "versionInfo": row["version"],
        "supplier": "Organization: Debian",
        "downloadLocation": "https://snapshot.debian.org/package/"
                            f"{quoted(row['source'], safe='')}/{quoted(row['source_version'], safe='')}/",
        "sourceInfo": f"built from the Debian source package {row['source']} {row['source_version']}",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": LICENCES.get(row["component"], "NOASSERTION"),
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "LIBRARY",
        "comment": f"{row['component']}, linked in from the static libraries of {row['package']}",
        "externalRefs": [{
            "referenceCategory": "PACKAGE-MANAGER",
            "referenceType": "purl",
            "referenceLocator": f"pkg:deb/debian/{quoted(name, safe='')}@{quoted(row['version'], safe='')}"
                                f"?arch={row['architecture']}&distro={distro}",
        }],
    }


def artifact_package(path, version):
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    return {
        "name": PROJECT,
        "SPDXID": spdx_id("artifact", path.name),
        "versionInfo": version,
        "packageFileName": path.name,
        "supplier": SUPPLIER,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": digest}],
        "licenseConcluded": "MIT",
        "licenseDeclared": "MIT",
        "copyrightText": "Copyright (c) 2026 tarmesh-create-remote developers",
        "primaryPackagePurpose": "INSTALL" if path.suffix == ".deb" else "ARCHIVE",
    }


def document(artifacts, version, epoch, distro):
    """The SPDX document for [(artifact path, component rows)]."""
    packages, relationships, known = [], [], {}
    for path, rows in artifacts:
        artifact = artifact_package(path, version)
        packages.append(artifact)
        relationships.append({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                              "relatedSpdxElement": artifact["SPDXID"]})
        for row in rows:
            component = debian_package(row, distro)
            if component["SPDXID"] in known:
                if known[component["SPDXID"]]["versionInfo"] != component["versionInfo"]:
                    sys.exit(f"sbom: {row['package']} comes at two versions")
            else:
                known[component["SPDXID"]] = component
                packages.append(component)
            relationships.append({"spdxElementId": artifact["SPDXID"], "relationshipType": "STATIC_LINK",
                                  "relatedSpdxElement": component["SPDXID"]})
    digests = " ".join(p["checksums"][0]["checksumValue"] for p in packages if "checksums" in p)
    name = f"{PROJECT}-{version}"
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"https://spdx.org/spdxdocs/{name}-{uuid.uuid5(uuid.NAMESPACE_URL, digests)}",
        "creationInfo": {"created": created, "creators": [SUPPLIER, "Tool: scripts/release.sh"]},
        "packages": packages,
        "relationships": relationships,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True, help="the release's version (debian/changelog)")
    parser.add_argument("--epoch", required=True, type=int, help="the creation time, $SOURCE_DATE_EPOCH")
    parser.add_argument("--out", required=True, help="the document to write")
    parser.add_argument("artifacts", nargs="+", metavar="ARTIFACT=COMPONENTS", help="an artifact and its list")
    args = parser.parse_args()
    artifacts = []
    for argument in args.artifacts:
        artifact, separator, components = argument.partition("=")
        if not separator:
            parser.error(f"{argument}: not ARTIFACT=COMPONENTS")
        artifacts.append((pathlib.Path(artifact), read_components(components)))
    text = json.dumps(document(artifacts, args.version, args.epoch, distribution()), indent=2) + "\n"
    pathlib.Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
