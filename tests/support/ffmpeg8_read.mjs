// Reads an FLV file with FFmpeg 8's demuxer and decoders through node-av
// (FFmpeg's libraries as a Node binding) and says, per stream FFmpeg found,
// what it holds and whether every packet decoded:
//
//   stream <index> <video|audio|other> <codec> packets=N frames=N errors=N
//          monotonic=0|1 first_dts=MS last_dts=MS sample_rate=N channels=N
//   error <text>            (the file could not be read at all)
//
// Usage: QUARN_NODE_AV_DIR=<node_modules> node ffmpeg8_read.mjs FILE
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const dir = process.env.QUARN_NODE_AV_DIR;
const file = process.argv[2];
if (!dir || !file) {
	console.log('error usage: QUARN_NODE_AV_DIR=<node_modules> node ffmpeg8_read.mjs FILE');
	process.exit(2);
}
const load = (part) => import(pathToFileURL(join(dir, 'node-av', 'dist', part, 'index.js')).href);
const lib = await load('lib');
const constants = await load('constants');
const { FormatContext, Packet, Frame, CodecContext, Codec, Log, avGetCodecName } = lib;
const { AVERROR_EAGAIN, AVERROR_EOF, AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AV_LOG_ERROR } =
	constants;

// Decoder complaints are counted, not printed over the report.
Log.setLevel(AV_LOG_ERROR);
const complaints = [];
Log.setCallback((level, message) => {
	if (level <= AV_LOG_ERROR) complaints.push(message.trim());
});

const ctx = new FormatContext();
let ret = await ctx.openInput(file);
if (ret < 0) {
	console.log(`error openInput ${ret}`);
	process.exit(1);
}
ret = await ctx.findStreamInfo();
if (ret < 0) {
	console.log(`error findStreamInfo ${ret}`);
	process.exit(1);
}

const ms = (value, tb) => Number((value * BigInt(tb.num) * 1000n) / BigInt(tb.den));
const streams = ctx.streams.map((stream) => {
	const par = stream.codecpar;
	const kind =
		par.codecType === AVMEDIA_TYPE_VIDEO
			? 'video'
			: par.codecType === AVMEDIA_TYPE_AUDIO
				? 'audio'
				: 'other';
	const s = {
		index: stream.index,
		kind,
		codec: avGetCodecName(par.codecId) || 'none',
		timeBase: stream.timeBase,
		packets: 0,
		frames: 0,
		errors: 0,
		monotonic: true,
		firstDts: null,
		lastDts: null,
		sampleRate: par.sampleRate || 0,
		channels: par.channels || 0,
		decoder: null,
	};
	const codec = Codec.findDecoder(par.codecId);
	if (codec && kind !== 'other') {
		const decoder = new CodecContext();
		decoder.allocContext3(codec);
		decoder.parametersToContext(par);
		s.decoder = decoder;
		s.opening = decoder.open2(codec);
	}
	return s;
});
for (const s of streams) {
	if (s.opening && (await s.opening) < 0) {
		s.errors++;
		s.decoder = null;
	}
}

const frame = new Frame();
frame.alloc();
async function drain(s) {
	for (;;) {
		const got = await s.decoder.receiveFrame(frame);
		if (got === AVERROR_EAGAIN || got === AVERROR_EOF) return;
		if (got < 0) {
			s.errors++;
			return;
		}
		s.frames++;
		frame.unref();
	}
}

const packet = new Packet();
packet.alloc();
while ((await ctx.readFrame(packet)) >= 0) {
	const s = streams[packet.streamIndex];
	s.packets++;
	const dts = ms(packet.dts, s.timeBase);
	if (s.lastDts !== null && dts < s.lastDts) s.monotonic = false;
	if (s.firstDts === null) s.firstDts = dts;
	s.lastDts = dts;
	if (s.decoder) {
		const before = complaints.length;
		const sent = await s.decoder.sendPacket(packet);
		if (sent < 0 && sent !== AVERROR_EAGAIN) s.errors++;
		await drain(s);
		if (complaints.length > before) s.errors++;
	}
	packet.unref();
}
for (const s of streams) {
	if (!s.decoder) continue;
	await s.decoder.sendPacket(null);
	await drain(s);
}
await ctx.closeInput();

for (const s of streams) {
	console.log(
		`stream ${s.index} ${s.kind} ${s.codec} packets=${s.packets} frames=${s.frames} ` +
			`errors=${s.errors} monotonic=${s.monotonic ? 1 : 0} first_dts=${s.firstDts ?? -1} ` +
			`last_dts=${s.lastDts ?? -1} sample_rate=${s.sampleRate} channels=${s.channels}`,
	);
}
for (const c of complaints.slice(0, 5)) console.log(`complaint ${c.replace(/\s+/g, ' ')}`);
