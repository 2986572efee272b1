"""Loopback sink for many client streams: accepts TLS, WebSocket or WebSocket-over-TLS connections
(sub-protocol mqtt), discards what arrives and closes each connection once its client has closed.
Arguments: mode (tls, ws, wss), certificate file, key file. Prints the listening port."""
import asyncio
import ssl
import sys

import websockets


async def tls_client(reader, writer):
    try:
        while await reader.read(65536):
            pass
    except (ConnectionError, ssl.SSLError):
        pass
    writer.close()


async def ws_client(ws, path=None):
    async for _ in ws:
        pass


async def main():
    mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    context = None
    if mode in ("tls", "wss"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
    if mode == "tls":
        server = await asyncio.start_server(tls_client, "127.0.0.1", 0, ssl=context, backlog=1024)
    else:
        server = await websockets.serve(ws_client, "127.0.0.1", 0, ssl=context, subprotocols=["mqtt"],
                                        compression=None, ping_interval=None, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


asyncio.run(main())
