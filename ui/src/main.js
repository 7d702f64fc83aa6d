// start.js comes first: its request for the snapshot goes out before the other modules run.
import { bridges } from './start.js';
import { mount } from 'svelte';
import './style.css';
import App from './App.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('index.html has no #app element');
mount(App, { target, props: bridges });
