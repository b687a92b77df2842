// The Sparkplug test's host: decodes every message under spBv1.0/ with the
// npm package sparkplug-payload (written by others, independent of the
// gateway's encoder) and prints it as one JSON line on standard output.
// Lines on standard input are messages to publish:
//   {"topic": ..., "payload": {...}}   encoded by sparkplug-payload
//   {"topic": ..., "hex": "..."}       sent as these bytes
//   {"topic": ..., "text": "...", "retain": true}
//
//   node subscriber.js PORT CLIENT_ID
"use strict";

const readline = require("readline");
const mqtt = require("mqtt");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

const [port, clientId] = process.argv.slice(2);

// Each record carries its arrival (ms since the epoch), for the benchmark.
// Longs (timestamps, bdSeq, seq) as plain numbers: every one here fits.
function plain(key, value) {
  if (value && typeof value === "object" && "low" in value && "high" in value && "unsigned" in value) {
    return Number(BigInt.asUintN(32, BigInt(value.high)) * 4294967296n + BigInt.asUintN(32, BigInt(value.low)));
  }
  if (value instanceof Uint8Array) return Buffer.from(value).toString("hex");
  return value;
}

function print(record) {
  record.arrived = Date.now();
  process.stdout.write(JSON.stringify(record, plain) + "\n");
}

// A session that outlives a restart of the broker: what is published while
// this host is away waits for it there.
const client = mqtt.connect(`mqtt://127.0.0.1:${port}`, {
  clientId,
  clean: false,
  reconnectPeriod: 200,
  connectTimeout: 10000,
});

client.on("connect", () => {
  client.subscribe("spBv1.0/#", { qos: 1 }, (error) => {
    print(error ? { error: String(error) } : { ready: true });
  });
});

client.on("message", (topic, bytes, packet) => {
  if (topic.startsWith("spBv1.0/STATE/")) {
    print({ topic, text: bytes.toString(), retain: packet.retain });
    return;
  }
  try {
    print({ topic, payload: sparkplug.decodePayload(bytes), retain: packet.retain });
  } catch (error) {
    print({ topic, undecodable: String(error), hex: bytes.toString("hex") });
  }
});

client.on("error", (error) => print({ error: String(error) }));

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const request = JSON.parse(line);
  let body;
  if (request.payload) body = Buffer.from(sparkplug.encodePayload(request.payload));
  else if (request.hex !== undefined) body = Buffer.from(request.hex, "hex");
  else body = Buffer.from(request.text);
  client.publish(request.topic, body, { qos: 1, retain: Boolean(request.retain) }, (error) => {
    print({ published: request.topic, error: error ? String(error) : null });
  });
});

process.stdin.on("end", () => client.end(false, {}, () => process.exit(0)));
