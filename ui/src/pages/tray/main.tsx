import { mountPage } from '../../lib/mount';
import { TrayRoot } from './TrayRoot';

mountPage(<TrayRoot />);
