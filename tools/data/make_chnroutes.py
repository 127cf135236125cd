#!/usr/bin/env python3
"""Writes resources/route-rules/sing-box/chnroutes.txt: the IPv4 blocks of mainland China.

Source: the IPv4 country table of Debian's package tor-geoipdb (/usr/share/tor/geoip), which is
an export of the IPFire Location database, licensed CC BY-SA 4.0 (https://location.ipfire.org/).
The derived list carries the same licence; its header says so.

Usage: make_chnroutes.py GEOIP_FILE OUTPUT_FILE
"""
import ipaddress
import re
import sys


def main(source, output):
    generated = ""
    ranges = []
    with open(source, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#\s*Generated:\s*(.+)", line)
            if m and not generated:
                generated = m.group(1).strip()
            if line.startswith("#") or not line.strip():
                continue
            start, end, country = line.strip().split(",")
            if country == "CN":
                ranges.append((int(start), int(end)))
    ranges.sort()
    merged = []
    for start, end in ranges:
        if merged and start <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    blocks = []
    for start, end in merged:
        blocks.extend(ipaddress.summarize_address_range(ipaddress.IPv4Address(start), ipaddress.IPv4Address(end)))
    with open(output, "w", encoding="utf-8", newline="\n") as out:
        out.write("# IPv4 address blocks of mainland China, one CIDR block per line.\n")
        out.write("# Derived from the IPFire Location database (https://location.ipfire.org/),\n")
        out.write("# as exported in Debian's tor-geoipdb package; licensed CC BY-SA 4.0.\n")
        if generated:
            out.write("# Database export: %s\n" % generated)
        for block in blocks:
            out.write("%s\n" % block)
    print("%d ranges, %d blocks" % (len(merged), len(blocks)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
