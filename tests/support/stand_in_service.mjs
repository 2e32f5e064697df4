// Plays the computer service for tests, steered by its environment:
//   STAND_IN_LOG            a file that gets "started <pid>", "read <line>" for each line read,
//                           "grandchild <pid>" and "end of input"
//   STAND_IN_FIFO           a FIFO whose lines are written to standard output as they come
//   STAND_IN_IGNORE_END     keep running after standard input ends
//   STAND_IN_STOP_READING   read one line, then never read standard input again
//   STAND_IN_GRANDCHILD     start a long sleep in the service's process group
import { appendFileSync, createReadStream } from 'node:fs';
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
  if (env.STAND_IN_STOP_READING) input.pause();
});
input.on('close', () => {
  record('end of input');
  if (!env.STAND_IN_IGNORE_END) process.exit(0);
});

// Each writer that opens the FIFO and closes it again ends one stream: open it anew.
const follow = () => {
  const lines = createInterface({ input: createReadStream(env.STAND_IN_FIFO) });
  lines.on('line', (line) => process.stdout.write(`${line}\n`));
  lines.on('close', follow);
};
if (env.STAND_IN_FIFO) follow();

if (env.STAND_IN_IGNORE_END) setInterval(() => {}, 60 * 60 * 1000);
