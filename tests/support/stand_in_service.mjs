// Plays the computer service for tests, steered by its environment:
//   STAND_IN_LOG            a file that gets "started <pid>", "read <line>" for each line read,
//                           "grandchild <pid>" and "end of input"
//   STAND_IN_FIFO           a FIFO whose lines are written to standard output as they come
//   STAND_IN_IGNORE_END     keep running after standard input ends
//   STAND_IN_STOP_READING   read one line, then never read standard input again
//   STAND_IN_GRANDCHILD     start a long sleep in the service's process group
//   STAND_IN_CALLED         the line that answers each "call" line, written as it is but for
//                           "%ID%", which becomes the call's id (so "status":200.0 stays a float)
import { appendFileSync, constants, openSync } from 'node:fs';
import { Socket } from 'node:net';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const env = process.env;
const record = (text) => {
  if (env.STAND_IN_LOG) appendFileSync(env.STAND_IN_LOG, `${text}\n`);
};

record(`started ${process.pid}`);

if (env.STAND_IN_GRANDCHILD) {
  const child = spawn('/bin/sleep', ['1000'], { stdio: 'ignore' });
  record(`grandchild ${child.pid}`);
}

const input = createInterface({ input: process.stdin });
input.on('line', (line) => {
  record(`read ${line}`);
  if (env.STAND_IN_CALLED) {
    const call = JSON.parse(line);
    if (call.t === 'call') process.stdout.write(`${env.STAND_IN_CALLED.replaceAll('%ID%', String(call.id))}\n`);
  }
  if (env.STAND_IN_STOP_READING) input.pause();
});
input.on('close', () => {
  record('end of input');
  if (!env.STAND_IN_IGNORE_END) process.exit(0);
});

// Opened for reading and writing, without blocking: the open never waits for a writer, a writer
// closing never ends the stream, and the reads go through the event loop, not a worker thread
// that would hold up the exit.
if (env.STAND_IN_FIFO) {
  const fd = openSync(env.STAND_IN_FIFO, constants.O_RDWR | constants.O_NONBLOCK);
  const lines = createInterface({ input: new Socket({ fd, readable: true, writable: false }) });
  lines.on('line', (line) => process.stdout.write(`${line}\n`));
}

if (env.STAND_IN_IGNORE_END) setInterval(() => {}, 60 * 60 * 1000);
