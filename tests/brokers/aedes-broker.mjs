// Starts the aedes MQTT broker on 127.0.0.1: plain MQTT and MQTT over WebSocket (path /mqtt, sub-protocol
// mqtt), each on a free port the system picks. Prints "PORTS <tcp> <ws>" once both listen, and runs until
// its standard input closes or it is signalled, so a test that dies takes the broker with it.
import { createServer as createTcpServer } from 'node:net'
import { createServer as createHttpServer } from 'node:http'
import { Aedes } from 'aedes'
import { WebSocketServer, createWebSocketStream } from 'ws'

const aedes = await Aedes.createBroker()
const tcp = createTcpServer(aedes.handle)
const http = createHttpServer()
const wss = new WebSocketServer({
  server: http,
  path: '/mqtt',
  handleProtocols: (protocols) => (protocols.has('mqtt') ? 'mqtt' : false)
})
wss.on('connection', (ws, request) => {
  const stream = createWebSocketStream(ws)
  // A client that vanishes mid-write must not end the broker.
  stream.on('error', () => stream.destroy())
  aedes.handle(stream, request)
})

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)))
const [tcpPort, wsPort] = await Promise.all([listen(tcp), listen(http)])
process.stdout.write(`PORTS ${tcpPort} ${wsPort}\n`)

const stop = () => {
  tcp.close()
  http.close()
  aedes.close(() => process.exit(0))
  setTimeout(() => process.exit(0), 1000).unref()
}
process.stdin.on('end', stop)
process.stdin.on('close', stop)
process.stdin.resume()
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
