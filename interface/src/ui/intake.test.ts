import { describe, expect, it } from 'vitest';
import { answerPaths, intakePaths } from './intake';
import { readZoomBound } from './JobCard';

describe('path intake', () => {
  it('adds the folder of a dropped tileset.json, named by the folder', () => {
    expect(intakePaths(['/data/city/tileset.json', 'C:\\3d\\Mesh\\TileSet.JSON'], false)).toEqual([
      { name: 'city', path: '/data/city', sizeBytes: 0 },
      { name: 'Mesh', path: 'C:\\3d\\Mesh', sizeBytes: 0 },
    ]);
  });

  it('keeps folders and accepted extensions only, unless keeping everything', () => {
    const dropped = ['/d/notes.txt', '/d/city.tif', '/d/city.old', '/d/city', '/d/SCAN.LAZ', '/d/a.tpkx'];
    expect(intakePaths(dropped, false).map((i) => i.name)).toEqual(['city.tif', 'city', 'SCAN.LAZ', 'a.tpkx']);
    expect(intakePaths(['/d/city.old', '/d/v1.2'], true).map((i) => i.name)).toEqual(['city.old', 'v1.2']);
  });

  it.each([
    ['a folder path ending in "/"', '/data/city/'],
    ['a folder path ending in "\\"', 'C:\\data\\city\\'],
    ['a bare tileset.json', 'tileset.json'],
    ['a bare tileset.json in capitals', 'TileSet.JSON'],
    ['a tileset.json at the root', '/tileset.json'],
    ['a tileset.json behind a lone "\\"', '\\tileset.json'],
    ['an empty path', ''],
  ])('skips %s, whose name comes out empty, and keeps the rest', (_, path) => {
    for (const keepAll of [false, true]) {
      expect(intakePaths(['/d/a.tif', path, 'city/tileset.json'], keepAll)).toEqual([
        { name: 'a.tif', path: '/d/a.tif', sizeBytes: 0 },
        { name: 'city', path: 'city', sizeBytes: 0 },
      ]);
    }
  });

  it('reads dialog answers of every shape', () => {
    expect(answerPaths(null)).toEqual([]);
    expect(answerPaths('/one.tif')).toEqual(['/one.tif']);
    expect(answerPaths(['/a', '/b'])).toEqual(['/a', '/b']);
  });
});

describe('typed zoom bounds', () => {
  it.each([
    ['30', 24],
    ['24', 24],
    ['7', 7],
    ['7.9', 7],
    ['-3', 0],
    ['abc', 0],
    ['', 0],
    ['12abc', 12],
  ])('"%s" sets %i', (text, bound) => {
    expect(readZoomBound(text)).toBe(bound);
  });
});
