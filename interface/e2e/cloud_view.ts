// Runs in the page of the point-cloud viewing test: a viewer at its own defaults (three.js with
// 3d-tiles-renderer, errorTarget 16 px; or CesiumJS, maximumScreenSpaceError 16) draws a tileset
// at a fixed size, the camera looking down at the cloud's centre from a given multiple of its
// bounding-sphere radius, with a vertical field of view of 60 degrees in both. After the viewer
// has settled (nothing queued, downloading or parsing, the same tiles visible for several
// frames) the page reports what is drawn: the points of the visible tiles, which leaves they
// reach, and how many pixels of the picture are not the background.
import { Points, PerspectiveCamera, Scene, Sphere, Vector3, WebGLRenderer, type Object3D, type PointsMaterial } from 'three';
import { TilesRenderer } from '3d-tiles-renderer';

export const WIDTH = 800;
export const HEIGHT = 600;
export const FOV = 60;
const BACKGROUND = 0x000000;

/** What one settled view draws. */
export interface ViewFacts {
  distance: number;
  radius: number;
  errorTarget: number;
  /** Whether the root tile is drawn (with additive refinement it stands for the whole cloud). */
  rootVisible: boolean;
  /** POSITION counts of the point geometry of the visible tiles, summed. */
  points: number;
  visibleTiles: string[];
  leaves: string[];
  /** Leaves loaded and visible. */
  leavesReached: string[];
  /** Pixels of the picture that are not the background. */
  drawnPixels: number;
  frames: number;
}

interface Tile {
  content?: { uri?: string };
  children: Tile[];
  /** Set once the renderer has read the tile's part of the tileset. */
  internal?: { loadingState: number };
  traversal?: { visible: boolean };
  engineData: { scene?: Object3D | null };
}

const LOADED = 4;

function nameOf(tile: Tile, fallback: number): string {
  return tile.content?.uri ?? `(tile ${fallback} without content)`;
}

function pointsIn(scene: Object3D | null | undefined): number {
  let n = 0;
  scene?.traverse((o) => {
    if ((o as Points).isPoints) n += (o as Points).geometry.getAttribute('position').count;
  });
  return n;
}

/** Pixels of a canvas (drawn with a preserved drawing buffer) that are not the black background. */
function drawnPixelsOf(canvas: HTMLCanvasElement): number {
  const copy = document.createElement('canvas');
  copy.width = canvas.width;
  copy.height = canvas.height;
  const ctx = copy.getContext('2d', { willReadFrequently: true })!;
  ctx.drawImage(canvas, 0, 0);
  const px = ctx.getImageData(0, 0, copy.width, copy.height).data;
  let n = 0;
  for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] > 0) n++;
  return n;
}

/** The way up at a point (away from the Earth's centre on the globe) and north seen from there. */
function localFrame(centre: Vector3): { up: Vector3; north: Vector3 } {
  const up = centre.length() > 6.0e6 ? centre.clone().normalize() : new Vector3(0, 0, 1);
  const north = new Vector3(0, 0, 1).addScaledVector(up, -up.z);
  if (north.lengthSq() < 1e-9) north.set(0, 1, 0);
  return { up, north: north.normalize() };
}

async function open(url: string) {
  const renderer = new WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setSize(WIDTH, HEIGHT);
  renderer.setClearColor(BACKGROUND);
  document.body.appendChild(renderer.domElement);
  const scene = new Scene();
  const camera = new PerspectiveCamera(FOV, WIDTH / HEIGHT, 0.1, 1e7);
  const tiles = new TilesRenderer(url);
  tiles.setCamera(camera);
  tiles.setResolutionFromRenderer(camera, renderer);
  scene.add(tiles.group);
  // Points of two pixels whatever their distance, so a far cloud still shows in the picture.
  tiles.addEventListener('load-model', (e: { scene: Object3D }) => {
    e.scene.traverse((o) => {
      if (!(o as Points).isPoints) return;
      const m = (o as Points).material as PointsMaterial;
      m.size = 2;
      m.sizeAttenuation = false;
    });
  });
  let failure = '';
  tiles.addEventListener('load-error', (e: { error?: Error; url?: string }) => {
    failure = `${e.url ?? url}: ${e.error?.message ?? 'not read'}`;
  });

  const frame = () =>
    new Promise<void>((ok) =>
      requestAnimationFrame(() => {
        camera.updateMatrixWorld();
        tiles.update();
        renderer.render(scene, camera);
        ok();
      }),
    );

  const sphere = new Sphere();
  for (let i = 0; !tiles.getBoundingSphere(sphere); i++) {
    if (failure) throw new Error(failure);
    if (i > 600) throw new Error('the root tileset never loaded');
    await frame();
  }
  const centre = sphere.center.clone();
  const { up, north } = localFrame(centre);

  const tileList = (): Tile[] => {
    const out: Tile[] = [];
    const walk = (t: Tile) => {
      out.push(t);
      for (const c of t.children ?? []) walk(c);
    };
    const root = tiles.root as unknown as Tile | null;
    if (root) walk(root);
    return out;
  };

  async function view(multiple: number): Promise<ViewFacts> {
    const distance = multiple * sphere.radius;
    camera.position.copy(centre).addScaledVector(up, distance);
    camera.up.copy(north);
    camera.near = Math.max(distance - sphere.radius, distance / 1000) / 2;
    camera.far = (distance + sphere.radius) * 2;
    camera.updateProjectionMatrix();
    camera.lookAt(centre);
    let frames = 0;
    let calm = 0;
    let last = '';
    while (calm < 8) {
      if (failure) throw new Error(failure);
      if (frames > 3000) throw new Error(`the view at ${multiple}x never settled`);
      await frame();
      frames++;
      const s = (tiles as unknown as { stats: unknown }).stats as { queued: number; downloading: number; parsing: number };
      const busy = s.queued + s.downloading + s.parsing > 0 || tiles.loadProgress < 1;
      const visible = [...tiles.visibleTiles].map((t, i) => nameOf(t as unknown as Tile, i)).sort().join('|');
      calm = !busy && visible === last ? calm + 1 : 0;
      last = visible;
    }
    const all = tileList();
    // A tile that only points at another tileset is not a leaf: its children are that
    // tileset's tiles.
    const leaves = all.filter((t) => (t.children ?? []).length === 0 && !/\.json$/i.test(t.content?.uri ?? ''));
    const visible = [...tiles.visibleTiles] as unknown as Tile[];
    const points = visible.reduce((n, t) => n + pointsIn(t.engineData?.scene), 0);
    const drawnPixels = drawnPixelsOf(renderer.domElement);
    return {
      distance,
      radius: sphere.radius,
      errorTarget: tiles.errorTarget,
      rootVisible: tiles.visibleTiles.has(tiles.root as never),
      points,
      visibleTiles: visible.map((t, i) => nameOf(t, i)).sort(),
      leaves: leaves.map((t, i) => nameOf(t, i)).sort(),
      leavesReached: leaves
        .filter((t) => t.internal?.loadingState === LOADED && t.traversal?.visible && tiles.visibleTiles.has(t as never))
        .map((t, i) => nameOf(t, i))
        .sort(),
      drawnPixels,
      frames,
    };
  }

  return { view };
}

/** CesiumJS, loaded from /cesium/ (its built files) when asked for; null when it is not served. */
async function loadCesium(): Promise<any> {
  const w = window as any;
  if (w.Cesium) return w.Cesium;
  w.CESIUM_BASE_URL = '/cesium/';
  // The widget's style sheet sizes its canvas to its container.
  await new Promise<void>((ok) => {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = '/cesium/Widgets/widgets.css';
    link.onload = link.onerror = () => ok();
    document.head.appendChild(link);
  });
  await new Promise<void>((ok) => {
    const script = document.createElement('script');
    script.src = '/cesium/Cesium.js';
    script.onload = () => ok();
    script.onerror = () => ok();
    document.head.appendChild(script);
  });
  return w.Cesium ?? null;
}

interface CesiumTile {
  children: CesiumTile[];
  hasTilesetContent: boolean;
  contentReady: boolean;
  content?: { pointsLength?: number };
}

async function openCesium(url: string) {
  const C = await loadCesium();
  if (!C) return null;
  const div = document.createElement('div');
  div.style.cssText = `width:${WIDTH}px;height:${HEIGHT}px`;
  document.body.appendChild(div);
  const widget = new C.CesiumWidget(div, {
    baseLayer: false,
    globe: false,
    skyBox: false,
    skyAtmosphere: false,
    useBrowserRecommendedResolution: false,
    msaaSamples: 1,
    contextOptions: { webgl: { preserveDrawingBuffer: true, antialias: false } },
  });
  const scene = widget.scene;
  scene.backgroundColor = C.Color.BLACK;
  const tileset = await C.Cesium3DTileset.fromUrl(url);
  scene.primitives.add(tileset);
  let drawing = new Set<CesiumTile>();
  let drawn = new Set<CesiumTile>();
  let waiting: (() => void) | null = null;
  tileset.tileVisible.addEventListener((t: CesiumTile) => drawing.add(t));
  scene.preRender.addEventListener(() => {
    drawing = new Set();
  });
  scene.postRender.addEventListener(() => {
    drawn = drawing;
    waiting?.();
    waiting = null;
  });
  const frame = () => new Promise<void>((ok) => (waiting = ok));
  const camera = scene.camera;
  // Cesium's field of view spans the wider side: the one that gives a vertical 60 degrees.
  camera.frustum.fov = 2 * Math.atan(Math.tan((FOV / 2) * (Math.PI / 180)) * (WIDTH / HEIGHT));
  const bs = tileset.boundingSphere;
  const centre = new Vector3(bs.center.x, bs.center.y, bs.center.z);
  const { up, north } = localFrame(centre);

  const tileList = (): CesiumTile[] => {
    const out: CesiumTile[] = [];
    const walk = (t: CesiumTile) => {
      out.push(t);
      for (const c of t.children) walk(c);
    };
    walk(tileset.root);
    return out;
  };
  const path = (t: CesiumTile, all: CesiumTile[]) => `tile ${all.indexOf(t)}`;

  async function view(multiple: number): Promise<ViewFacts> {
    const distance = multiple * bs.radius;
    const at = centre.clone().addScaledVector(up, distance);
    camera.setView({
      destination: new C.Cartesian3(at.x, at.y, at.z),
      orientation: { direction: new C.Cartesian3(-up.x, -up.y, -up.z), up: new C.Cartesian3(north.x, north.y, north.z) },
    });
    let frames = 0;
    let calm = 0;
    let last = '';
    while (calm < 8) {
      if (frames > 3000) throw new Error(`the view at ${multiple}x never settled`);
      await frame();
      frames++;
      const s = tileset.statistics;
      const busy = !tileset.tilesLoaded || s.numberOfPendingRequests > 0 || s.numberOfTilesProcessing > 0;
      const all = tileList();
      const visible = [...drawn].map((t) => all.indexOf(t)).sort((a, b) => a - b).join('|');
      calm = !busy && visible === last ? calm + 1 : 0;
      last = visible;
    }
    const all = tileList();
    const leaves = all.filter((t) => t.children.length === 0 && !t.hasTilesetContent);
    const visible = [...drawn];
    return {
      distance,
      radius: bs.radius,
      errorTarget: tileset.maximumScreenSpaceError,
      rootVisible: drawn.has(tileset.root),
      points: visible.reduce((n, t) => n + (t.content?.pointsLength ?? 0), 0),
      visibleTiles: visible.map((t) => path(t, all)).sort(),
      leaves: leaves.map((t) => path(t, all)).sort(),
      leavesReached: leaves.filter((t) => t.contentReady && drawn.has(t)).map((t) => path(t, all)).sort(),
      drawnPixels: drawnPixelsOf(scene.canvas),
      frames,
    };
  }

  return { view };
}

type Viewer = { view: (multiple: number) => Promise<ViewFacts> };

declare global {
  interface Window {
    ovCloud: { open: typeof open; openCesium: typeof openCesium; viewer?: Viewer | null };
  }
}
window.ovCloud = { open, openCesium };
