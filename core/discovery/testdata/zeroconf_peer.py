"""An independent mDNS peer for the discovery rig, on python3-zeroconf.

Usage: zeroconf_peer.py PLAN.json. The plan names the address to use, the host name and port of
the records, batches of records to publish ({"instance": ..., "txt": [[key, value-or-null], ...]})
and instance names of _quillet._tcp records to look up. Each batch is published completely
(probed and announced) before the next; then "published N" is printed. Each looked-up record is
printed as one JSON line {"instance", "server", "port", "addresses", "txt"} with its TXT entries
in record order ("lookup-failed NAME" when it cannot be found). The peer then waits for the end
of its standard input and withdraws its records.
"""

import asyncio
import json
import socket
import sys

from zeroconf import IPVersion, ServiceInfo
from zeroconf.asyncio import AsyncZeroconf

SERVICE_TYPE = "_quillet._tcp.local."


def txt_entries(raw):
    """The TXT entries of raw record data, in order, as [key, value-or-None]."""
    out = []
    i = 0
    while i < len(raw):
        length = raw[i]
        entry = raw[i + 1 : i + 1 + length]
        i += 1 + length
        if not entry:
            continue
        key, equals, value = entry.partition(b"=")
        out.append([key.decode(), value.decode() if equals else None])
    return out


async def main(plan_path):
    with open(plan_path, encoding="utf-8") as plan_file:
        plan = json.load(plan_file)
    address = plan["address"]
    zc = AsyncZeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    for batch in plan["batches"]:
        infos = [
            ServiceInfo(
                SERVICE_TYPE,
                f"{record['instance']}.{SERVICE_TYPE}",
                port=plan["port"],
                addresses=[socket.inet_aton(address)],
                server=plan["server"],
                properties={
                    key.encode(): None if value is None else value.encode()
                    for key, value in record["txt"]
                },
            )
            for record in batch
        ]
        announcements = await asyncio.gather(*(zc.async_register_service(i) for i in infos))
        await asyncio.gather(*announcements)
        print("published", len(infos), flush=True)
    for name in plan["lookups"]:
        info = await zc.async_get_service_info(SERVICE_TYPE, f"{name}.{SERVICE_TYPE}", 10000)
        if info is None:
            print("lookup-failed", name, flush=True)
            continue
        print(
            json.dumps(
                {
                    "instance": name,
                    "server": info.server,
                    "port": info.port,
                    "addresses": sorted(info.parsed_addresses()),
                    "txt": txt_entries(info.text),
                }
            ),
            flush=True,
        )
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    await zc.async_unregister_all_services()
    await zc.async_close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
