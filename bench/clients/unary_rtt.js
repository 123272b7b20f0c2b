// Round-trip time of sequential unary gRPC-Web calls on one keep-alive
// loopback connection: `Restore` with an empty id list.
//   node bench/clients/unary_rtt.js BASE_URL [CALLS]
// Two clients, one after the other:
//   raw      one TCP socket, the request bytes written by hand, the answer read
//            up to the end of its chunked body: the server's and the kernel's
//            share of a call, with little client cost;
//   connect  @connectrpc/connect-node's gRPC-Web transport (binary, HTTP/1.1),
//            as an application would call.
// Prints one line per client: calls, connections used, gRPC status, median,
// p99 and mean in microseconds, the client's CPU time per call and, when
// CORE_PID names the server process, the server's. Warm-up calls (a tenth, at
// least 100) are not counted.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";

import { Service } from "../../tests/clients/gen/rpc_pb.js";
// The packages are installed in tests/clients, which re-exports them.
import { createClient, createGrpcWebTransport } from "../../tests/clients/lib/clients.js";

const baseUrl = process.argv[2];
const calls = Number(process.argv[3] ?? 10000);
if (!baseUrl || !(calls > 0)) {
  console.error("usage: node bench/clients/unary_rtt.js BASE_URL [CALLS]");
  process.exit(2);
}
const { hostname, port } = new URL(baseUrl);
const warmup = Math.max(100, Math.floor(calls / 10));

// An empty IdsRequest is an empty message: the frame is the flag and a zero length.
const frame = Buffer.from([0, 0, 0, 0, 0]);
const request = Buffer.from(
  `POST /Service/Restore HTTP/1.1\r\nHost: ${hostname}:${port}\r\n` +
    `Content-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\nContent-Length: ${frame.length}\r\n\r\n`,
);
const endOfChunked = Buffer.from("\r\n0\r\n\r\n");

async function rawClient() {
  const socket = net.connect({ host: hostname, port: Number(port), noDelay: true });
  await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
  let pending = null;
  let received = Buffer.alloc(0);
  socket.on("data", (chunk) => {
    received = received.length > 0 ? Buffer.concat([received, chunk]) : chunk;
    if (received.length >= endOfChunked.length && received.subarray(-endOfChunked.length).equals(endOfChunked)) {
      const answer = received;
      received = Buffer.alloc(0);
      pending.resolve(answer);
    }
  });
  socket.on("error", (err) => pending?.reject(err));
  socket.on("close", () => pending?.reject(new Error("server closed the connection")));
  let status = null;
  const call = async () => {
    const answer = new Promise((resolve, reject) => { pending = { resolve, reject }; });
    socket.write(Buffer.concat([request, frame]));
    const text = (await answer).toString("latin1");
    status = /grpc-status: ?(\d+)/i.exec(text)?.[1] ?? "none";
  };
  const result = await measure(call);
  socket.destroy();
  return { ...result, connections: 1, status };
}

async function connectClient() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const sockets = new Set();
  const transport = createGrpcWebTransport({
    baseUrl,
    httpVersion: "1.1",
    useBinaryFormat: true,
    nodeOptions: { agent },
  });
  agent.on("free", (socket) => sockets.add(socket));
  const client = createClient(Service, transport);
  let status = null;
  const call = async () => {
    try {
      await client.restore({ ids: [] });
      status = "0";
    } catch (err) {
      status = String(err.code);
    }
  };
  const result = await measure(call);
  agent.destroy();
  return { ...result, connections: sockets.size, status };
}

const serverPid = process.env.CORE_PID;
const clockTicksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"]).toString());

// CPU time of the server process in microseconds (all its threads).
function serverCpuMicros() {
  const fields = readFileSync(`/proc/${serverPid}/stat`, "utf8").split(") ")[1].split(" ");
  return ((Number(fields[11]) + Number(fields[12])) / clockTicksPerSecond) * 1e6;
}

async function measure(call) {
  for (let i = 0; i < warmup; i++) await call();
  const micros = new Float64Array(calls);
  const clientCpuBefore = process.cpuUsage();
  const serverCpuBefore = serverPid ? serverCpuMicros() : 0;
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    await call();
    micros[i] = Number(process.hrtime.bigint() - start) / 1000;
  }
  const clientCpu = process.cpuUsage(clientCpuBefore);
  const serverCpu = serverPid ? serverCpuMicros() - serverCpuBefore : NaN;
  micros.sort();
  const mean = micros.reduce((a, b) => a + b, 0) / calls;
  return {
    calls,
    median: micros[Math.floor(calls / 2)],
    p99: micros[Math.ceil(calls * 0.99) - 1],
    mean,
    clientCpu: (clientCpu.user + clientCpu.system) / calls,
    serverCpu: serverCpu / calls,
  };
}

for (const [name, run] of [["raw", rawClient], ["connect", connectClient]]) {
  const r = await run();
  console.log(
    `${name.padEnd(8)} calls=${r.calls} connections=${r.connections} grpc-status=${r.status} ` +
      `median=${r.median.toFixed(0)}us p99=${r.p99.toFixed(0)}us mean=${r.mean.toFixed(0)}us ` +
      `client-cpu=${r.clientCpu.toFixed(0)}us/call server-cpu=${r.serverCpu.toFixed(0)}us/call`,
  );
}
